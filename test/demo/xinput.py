#!/usr/bin/env python3
"""Plays the customer at an X display for the demo's screenshots: clicks at a
point and types ASCII text through the XTEST extension (libXtst, no other
package needed).

Usage: xinput.py click X Y | type TEXT | key NAME | scroll X Y CLICKS
The display is $DISPLAY."""
import ctypes
import sys
import time

x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
xtst = ctypes.cdll.LoadLibrary("libXtst.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x11.XKeysymToKeycode.restype = ctypes.c_ubyte
x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
x11.XStringToKeysym.restype = ctypes.c_ulong
x11.XKeycodeToKeysym.argtypes = [ctypes.c_void_p, ctypes.c_ubyte, ctypes.c_int]
x11.XKeycodeToKeysym.restype = ctypes.c_ulong
x11.XFlush.argtypes = [ctypes.c_void_p]
xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]

dpy = x11.XOpenDisplay(None)
if not dpy:
    sys.exit("xinput.py: cannot open the display")


def press(keycode, shift=False):
    shift_kc = x11.XKeysymToKeycode(dpy, x11.XStringToKeysym(b"Shift_L"))
    if shift:
        xtst.XTestFakeKeyEvent(dpy, shift_kc, True, 0)
    xtst.XTestFakeKeyEvent(dpy, keycode, True, 0)
    xtst.XTestFakeKeyEvent(dpy, keycode, False, 0)
    if shift:
        xtst.XTestFakeKeyEvent(dpy, shift_kc, False, 0)
    x11.XFlush(dpy)
    time.sleep(0.03)


def type_text(text):
    for ch in text:
        sym = 0x20 if ch == " " else ord(ch)
        kc = x11.XKeysymToKeycode(dpy, sym)
        if not kc:
            sys.exit("xinput.py: no key for %r" % ch)
        press(kc, shift=x11.XKeycodeToKeysym(dpy, kc, 0) != sym)


cmd = sys.argv[1] if len(sys.argv) > 1 else ""
if cmd == "click" and len(sys.argv) == 4:
    xtst.XTestFakeMotionEvent(dpy, -1, int(sys.argv[2]), int(sys.argv[3]), 0)
    xtst.XTestFakeButtonEvent(dpy, 1, True, 0)
    xtst.XTestFakeButtonEvent(dpy, 1, False, 0)
    x11.XFlush(dpy)
elif cmd == "scroll" and len(sys.argv) == 5:
    xtst.XTestFakeMotionEvent(dpy, -1, int(sys.argv[2]), int(sys.argv[3]), 0)
    for _ in range(int(sys.argv[4])):
        xtst.XTestFakeButtonEvent(dpy, 5, True, 0)
        xtst.XTestFakeButtonEvent(dpy, 5, False, 0)
        x11.XFlush(dpy)
        time.sleep(0.05)
elif cmd == "type" and len(sys.argv) == 3:
    type_text(sys.argv[2])
elif cmd == "key" and len(sys.argv) == 3:
    press(x11.XKeysymToKeycode(dpy, x11.XStringToKeysym(sys.argv[2].encode())))
else:
    sys.exit(__doc__)
