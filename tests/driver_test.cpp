// Tests for driver.
