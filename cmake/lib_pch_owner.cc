// The library that owns the libraries' precompiled header; it holds no code.
