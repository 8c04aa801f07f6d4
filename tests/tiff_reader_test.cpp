// Tests of the tiff reader.
