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
	"os"
	"strings"
	"sync"

	lksdk "github.com/livekit/server-sdk-go/v2"

	"vornix/bench/peers/internal/sdklog"
)

func main() {
	url := flag.String("url", "", "LiveKit server URL")
	flag.Parse()
	token := os.Getenv("LISTENER_TOKEN")
	if *url == "" || token == "" {
		fmt.Fprintln(os.Stderr, "usage: LISTENER_TOKEN=<token> bench-data-sink --url URL")
		os.Exit(2)
	}
	sdklog.Install(token)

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
