/* Plays the customer's desktop around a top-level window titled TITLE:
 *   window_front.exe minimize TITLE   minimizes it (another program now has the front)
 *   window_front.exe front TITLE      waits up to 30 s until it is restored and in front
 * Exit code 0 when done, 1 when there is no such window, 2 when it did not
 * happen; a line on the standard output says which. */
#include <windows.h>

#include <stdio.h>
#include <wchar.h>

static HWND find(const wchar_t *title) {
  for (int i = 0; i < 600; i++) {
    HWND h = FindWindowW(NULL, title);
    if (h) return h;
    Sleep(50);
  }
  return NULL;
}

static int until(HWND h, BOOL front) {
  for (int i = 0; i < 600; i++) {
    BOOL restored = !IsIconic(h) && IsWindowVisible(h);
    if (front ? restored && GetForegroundWindow() == h : IsIconic(h)) return 1;
    Sleep(50);
  }
  return 0;
}

int wmain(int argc, wchar_t **argv) {
  if (argc != 3) return 3;
  HWND h = find(argv[2]);
  if (!h) {
    printf("no window\n");
    return 1;
  }
  if (wcscmp(argv[1], L"minimize") == 0) {
    ShowWindow(h, SW_MINIMIZE);
    if (!until(h, FALSE)) {
      printf("not minimized\n");
      return 2;
    }
    printf("minimized\n");
    return 0;
  }
  if (!until(h, TRUE)) {
    printf("not in front (minimized %d, foreground %p)\n", IsIconic(h), (void *)GetForegroundWindow());
    return 2;
  }
  printf("in front\n");
  return 0;
}
