package main

import "golang.org/x/sys/windows"

// threadID names the calling OS thread.
func threadID() int { return int(windows.GetCurrentThreadId()) }
