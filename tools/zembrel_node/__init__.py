"""A local Zembrel node for development and tests, written independently of the miner."""
