// Tests for report.
