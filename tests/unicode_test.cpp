// Tests for unicode.
