#include <cstdio>

int main() {
    std::fputs("Starting...\n", stdout);
    return 0;
}
