"""Stand-in for the outside runtime type-checking package."""
