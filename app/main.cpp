#include <cstdio>

// Placeholder entry point; the headless server and the window replace it.
int main() {
    std::puts("velmora-update-server: nothing to run yet");
    return 0;
}
