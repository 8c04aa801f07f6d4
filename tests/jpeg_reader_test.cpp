// Tests of the jpeg reader.
