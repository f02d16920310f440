// Command winrelay is the plain Go relay of bench/mesh built for Windows, so
// that the benchmark can run it under Wine beside kunde.exe.
//
//	GOOS=windows CGO_ENABLED=0 go build -o winrelay.exe ./bench/mesh/winrelay
package main

import (
	"flag"
	"fmt"
	"os"

	"quazeno.de/remote/bench/mesh/goplain"
)

func main() {
	control := flag.String("control", "", "control URL")
	dir := flag.String("dir", "", "state folder")
	flag.Parse()
	if err := goplain.Run(*control, *dir); err != nil {
		fmt.Fprintf(os.Stderr, "winrelay: %v\n", err)
		os.Exit(1)
	}
}
