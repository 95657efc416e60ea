// The program that owns the tests' precompiled header; it does nothing.
int main() { return 0; }
