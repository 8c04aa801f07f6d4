// Tests for output_chain.
