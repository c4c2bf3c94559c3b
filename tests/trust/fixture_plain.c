/* A library for the loader to load: one function to look up and call. */
__declspec(dllexport) int kt_fixture_answer(void)
{
    return 42;
}
