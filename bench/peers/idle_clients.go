// Opens many idle connections to a server and holds them until standard input
// closes. Each source address (127.0.1.1, 127.0.1.2, ...) opens at most -per of
// them, so that a per-address connection limit does not stand in the way.
package main

import (
	"flag"
	"fmt"
	"io"
	"net"
	"os"
)

func main() {
	n := flag.Int("n", 10000, "connections to open")
	per := flag.Int("per", 200, "connections per source address")
	target := flag.String("target", "127.0.0.1:80", "server address")
	flag.Parse()

	conns := make([]net.Conn, 0, *n)
	for i := 0; i < *n; i++ {
		from := i / *per
		src := net.IPv4(127, 0, byte(1+from/250), byte(1+from%250))
		d := net.Dialer{LocalAddr: &net.TCPAddr{IP: src}}
		c, err := d.Dial("tcp", *target)
		if err != nil {
			fmt.Fprintf(os.Stderr, "idle_clients: connection %d: %v\n", i, err)
			os.Exit(1)
		}
		conns = append(conns, c)
	}
	fmt.Printf("open %d\n", len(conns))
	_, _ = io.Copy(io.Discard, os.Stdin)
	for _, c := range conns {
		c.Close()
	}
}
