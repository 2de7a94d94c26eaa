// The program that owns the test programs' shared precompiled header;
// it is never linked into anything.
int main() { return 0; }
