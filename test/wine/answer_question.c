/* Plays the customer at the question a window asks: waits up to 30 s for the
 * top-level window titled TITLE, presses its button ("ja" = Yes, "nein" = No)
 * and waits up to 30 s until the question is gone.
 *   answer_question.exe TITLE ja|nein
 * Exit code 0 when answered and gone, 1 when there was no question, 2 when it
 * stayed. */
#include <windows.h>

#include <stdio.h>
#include <wchar.h>

static HWND waitFor(const wchar_t *title, BOOL present) {
  for (int i = 0; i < 600; i++) {
    HWND h = FindWindowW(NULL, title);
    if ((h != NULL) == present) return h;
    Sleep(50);
  }
  return present ? NULL : FindWindowW(NULL, title);
}

int wmain(int argc, wchar_t **argv) {
  if (argc != 3) return 3;
  HWND q = waitFor(argv[1], TRUE);
  if (!q) {
    printf("no question\n");
    return 1;
  }
  int button = wcscmp(argv[2], L"ja") == 0 ? IDYES : IDNO;
  PostMessageW(q, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED), 0);
  if (waitFor(argv[1], FALSE)) {
    printf("question stayed\n");
    return 2;
  }
  printf("answered\n");
  return 0;
}
