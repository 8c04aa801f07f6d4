// Tests of the png reader.
