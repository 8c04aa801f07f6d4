// Tests for metadata.
