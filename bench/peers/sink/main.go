// Command bench-data-sink is the receiving end of bench/compare.sh's data throughput figure: it
// joins a room on the official LiveKit Go SDK without subscribing to media and counts the user
// data packets that arrive.
//
//	LISTENER_TOKEN=<token> bench-data-sink --url ws://HOST:PORT
//
// Output, one line each: "CONNECTED" once joined, then "D <messages> <bytes>" (running totals)
// for every data packet. It leaves and exits when standard input closes.
package main

import (
	"bufio"
	"flag"
	"fmt"
	"io"
	"log"
	"os"
	"strings"
	"sync"

	"github.com/go-logr/stdr"

	protoLogger "github.com/livekit/protocol/logger"
	lksdk "github.com/livekit/server-sdk-go/v2"
)

type redactingWriter struct {
	w      io.Writer
	secret string
}

func (r redactingWriter) Write(p []byte) (int, error) {
	if r.secret != "" && strings.Contains(string(p), r.secret) {
		if _, err := io.WriteString(r.w, strings.ReplaceAll(string(p), r.secret, "<token>")); err != nil {
			return 0, err
		}
		return len(p), nil
	}
	return r.w.Write(p)
}

func main() {
	url := flag.String("url", "", "LiveKit server URL")
	flag.Parse()
	token := os.Getenv("LISTENER_TOKEN")
	if *url == "" || token == "" {
		fmt.Fprintln(os.Stderr, "usage: LISTENER_TOKEN=<token> bench-data-sink --url URL")
		os.Exit(2)
	}
	lksdk.SetLogger(protoLogger.LogRLogger(stdr.New(log.New(redactingWriter{os.Stderr, token}, "", log.LstdFlags|log.Lmicroseconds))))

	out := bufio.NewWriter(os.Stdout)
	var mu sync.Mutex
	var messages, bytes int64
	cb := lksdk.NewRoomCallback()
	cb.OnDataPacket = func(data lksdk.DataPacket, _ lksdk.DataReceiveParams) {
		user, ok := data.(*lksdk.UserDataPacket)
		if !ok {
			return
		}
		mu.Lock()
		defer mu.Unlock()
		messages++
		bytes += int64(len(user.Payload))
		fmt.Fprintf(out, "D %d %d\n", messages, bytes)
		out.Flush()
	}
	room := lksdk.NewRoom(cb)
	if err := room.JoinWithToken(*url, token, lksdk.WithAutoSubscribe(false), lksdk.WithDisableRegionDiscovery()); err != nil {
		fmt.Fprintf(os.Stderr, "join: %s\n", strings.ReplaceAll(err.Error(), token, "<token>"))
		os.Exit(1)
	}
	mu.Lock()
	fmt.Fprintln(out, "CONNECTED")
	out.Flush()
	mu.Unlock()
	_, _ = io.Copy(io.Discard, os.Stdin)
	room.Disconnect()
}
