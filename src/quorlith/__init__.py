"""quorlith: message records, tree-model feature interactions, date-format
rules and runtime type checks, each an extension module written in C++."""
