// Compiles the tests' shared precompiled headers; runs nothing.
int main()
{
    return 0;
}
