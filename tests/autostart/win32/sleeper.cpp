// Stands in for a running older installation: it sleeps until it is terminated.
#include <windows.h>

int main() {
    for (;;) Sleep(INFINITE);
}
