// The precompiled headers need a source to belong to; the test programs'
// owner is a program of its own, so that it is compiled as they are.
int main() { return 0; }
