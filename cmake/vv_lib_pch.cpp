// The object that owns the libraries' shared precompiled header.
