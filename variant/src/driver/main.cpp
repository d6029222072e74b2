#include <cstdio>

int main(int argc, char** argv)
{
    std::fprintf(stderr, "Usage: %s [options] --algo <algo_name> [algo_options]\n", argv[0]);
    return 0;
}
