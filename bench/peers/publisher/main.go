// Command bench-go-publisher does vornix-publish's job on the official LiveKit Go SDK, so the
// two can be measured side by side (bench/compare.sh). Same command line and environment:
//
//	VORNIX_PUBLISH_TOKEN=<token> bench-go-publisher --url ws://HOST:PORT [--name N] [--addr 127.0.0.1:0]
//
// It listens on --addr and prints "READY host:port", joins the room ("STATE CONNECTING"),
// publishes one Opus track and prints "STATE CONNECTED" once the track is bound to the
// publisher transport (the first sample written after that goes out). It accepts one parent
// connection and reads the frame stream: 1 byte type, 4 bytes big-endian length, payload;
// type 1 is one 20 ms Opus packet (a sample of the track), type 2 a data message (reliable, to
// everyone). End of stream: it leaves the room and exits 0. Failures: "STATE ERROR <text>", exit 1.
//
// Written the way an integrator would write it with the SDK: one goroutine reads the stream and
// calls WriteSample and PublishDataPacket directly.
package main

import (
	"bufio"
	"encoding/binary"
	"errors"
	"flag"
	"fmt"
	"io"
	"net"
	"os"
	"strings"
	"sync"
	"time"

	"github.com/pion/webrtc/v4"
	"github.com/pion/webrtc/v4/pkg/media"

	"github.com/livekit/protocol/livekit"
	lksdk "github.com/livekit/server-sdk-go/v2"

	"vornix/bench/peers/internal/sdklog"
)

const (
	kFrameAudio     = 1
	kFrameData      = 2
	kMaxFrame       = 1 << 20
	kSampleDuration = 20 * time.Millisecond
	// Reliable data still queued in SCTP when the peer connection closes is lost: leaving waits
	// this long after the last data message (the SDK offers no way to wait for the acknowledgement).
	kDataDrain = 500 * time.Millisecond
)

func fail(format string, args ...any) {
	fmt.Printf("STATE ERROR "+format+"\n", args...)
	os.Exit(1)
}

func main() {
	url := flag.String("url", "", "LiveKit server URL")
	name := flag.String("name", "", "name of the published audio track")
	addr := flag.String("addr", "127.0.0.1:0", "local TCP address the parent connects to")
	flag.Parse()
	token := os.Getenv("VORNIX_PUBLISH_TOKEN")
	if *url == "" || token == "" {
		fmt.Fprintln(os.Stderr, "usage: VORNIX_PUBLISH_TOKEN=<token> bench-go-publisher --url URL [--name N] [--addr HOST:PORT]")
		os.Exit(2)
	}
	sdklog.Install(token)

	ln, err := net.Listen("tcp", *addr)
	if err != nil {
		fail("listen: %v", err)
	}
	fmt.Printf("READY %s\n", ln.Addr().String())

	// The parent may connect while the room is joined.
	parent := make(chan net.Conn, 1)
	go func() {
		c, err := ln.Accept()
		if err != nil {
			fail("accept: %v", err)
		}
		ln.Close()
		parent <- c
	}()

	fmt.Println("STATE CONNECTING")
	room := lksdk.NewRoom(lksdk.NewRoomCallback())
	if err := room.JoinWithToken(*url, token, lksdk.WithAutoSubscribe(false), lksdk.WithDisableRegionDiscovery()); err != nil {
		fail("join: %v", strings.ReplaceAll(err.Error(), token, "<token>"))
	}
	track, err := lksdk.NewLocalSampleTrack(webrtc.RTPCodecCapability{
		MimeType: webrtc.MimeTypeOpus, ClockRate: 48000, Channels: 2,
	})
	if err != nil {
		fail("create track: %v", err)
	}
	bound := make(chan struct{})
	var boundOnce sync.Once
	// The SDK binds the track again after a full reconnect; only the first bind is waited for.
	track.OnBind(func() { boundOnce.Do(func() { close(bound) }) })
	if _, err := room.LocalParticipant.PublishTrack(track, &lksdk.TrackPublicationOptions{
		Name: *name, Source: livekit.TrackSource_MICROPHONE,
	}); err != nil {
		fail("publish: %v", err)
	}
	select {
	case <-bound:
	case <-time.After(20 * time.Second):
		fail("publish: track not bound after 20 s")
	}
	fmt.Println("STATE CONNECTED")

	conn := <-parent
	r := bufio.NewReaderSize(conn, 64<<10)
	var header [5]byte
	buf := make([]byte, 0, 64<<10)
	var lastData time.Time
	for {
		if _, err := io.ReadFull(r, header[:]); err != nil {
			if !errors.Is(err, io.EOF) {
				fmt.Printf("LOG parent: %v\n", err)
			}
			break
		}
		n := binary.BigEndian.Uint32(header[1:])
		if n > kMaxFrame || (header[0] != kFrameAudio && header[0] != kFrameData) {
			fmt.Printf("LOG parent: bad frame type %d length %d\n", header[0], n)
			break
		}
		if cap(buf) < int(n) {
			buf = make([]byte, n)
		}
		buf = buf[:n]
		if _, err := io.ReadFull(r, buf); err != nil {
			fmt.Printf("LOG parent: %v\n", err)
			break
		}
		// Both calls copy what they keep (the Opus payloader and the protobuf marshal), so the
		// buffer is reused.
		if header[0] == kFrameAudio {
			if err := track.WriteSample(media.Sample{Data: buf, Duration: kSampleDuration}, nil); err != nil {
				fmt.Printf("LOG write sample: %v\n", err)
			}
		} else {
			if err := room.LocalParticipant.PublishDataPacket(lksdk.UserData(buf), lksdk.WithDataPublishReliable(true)); err != nil {
				fmt.Printf("LOG publish data: %v\n", err)
			}
			lastData = time.Now()
		}
	}
	conn.Close()
	if !lastData.IsZero() {
		if wait := kDataDrain - time.Since(lastData); wait > 0 {
			time.Sleep(wait)
		}
	}
	room.Disconnect()
	fmt.Println("STATE DISCONNECTED")
}
