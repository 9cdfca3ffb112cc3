// Command lk-listener is the system tests' view of a LiveKit room. It joins a room with a
// token, subscribes to every track and prints one JSON object per line on stdout for what it
// sees: participants, subscribed tracks, every RTP packet of subscribed audio (undecoded) and
// every user data packet. In --mode publish it also publishes an Opus track whose samples are
// a fixed, known list of byte patterns, so the test suite can prove the server set-up end to
// end before the product's own client exists.
//
// Standard input carries commands, one per line:
//
//	data <hex> [topic]    publish a reliable user data packet
//	lossy <hex> [topic]   publish a lossy user data packet
//
// The listener leaves the room and exits when standard input closes, on SIGTERM/SIGINT, or
// when the server disconnects it. It uses only the ICE servers the server hands out.
//
// Exit status: 0 after leaving, 1 when it could not join or publish, 2 on bad flags.
package main

import (
	"bufio"
	"encoding/hex"
	"encoding/json"
	"errors"
	"flag"
	"fmt"
	"io"
	"log"
	"os"
	"os/signal"
	"strings"
	"sync"
	"sync/atomic"
	"syscall"
	"time"

	"github.com/go-logr/stdr"
	"github.com/pion/webrtc/v4"
	"github.com/pion/webrtc/v4/pkg/media"

	"github.com/livekit/protocol/livekit"
	protoLogger "github.com/livekit/protocol/logger"
	lksdk "github.com/livekit/server-sdk-go/v2"
)

// Opus packets the publisher cycles through, one per 20 ms sample. The first is a real Opus
// packet (CELT, fullband, 20 ms, silence); the others are arbitrary bytes with a valid-looking
// TOC byte, so payloads can be compared byte for byte. The server forwards Opus unparsed.
var publishPatterns = [][]byte{
	{0xf8, 0xff, 0xfe},
	{0xfc, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07},
	{0x78, 0xde, 0xad, 0xbe, 0xef},
	{0xfc, 0xff, 0x00, 0xff, 0x00, 0x80, 0x7f},
	{0x48, 0x0b, 0xe4, 0xc1, 0x36, 0xec, 0xc5, 0x80, 0xff, 0x00, 0x55, 0xaa},
}

// kSampleDuration is the duration of one Opus sample: 20 ms at 48 kHz (960 RTP ticks).
const kSampleDuration = 20 * time.Millisecond

// kDataDrain is how long leaving waits after the last data packet was sent: data still queued
// in SCTP when the peer connection closes is lost.
const kDataDrain = 500 * time.Millisecond

// out serialises JSON lines from the SDK's goroutines onto stdout.
type out struct {
	mu     sync.Mutex
	enc    *json.Encoder
	secret string // the access token; never printed (the server quotes it in its refusals)
}

func (o *out) emit(event string, fields map[string]any) {
	m := map[string]any{"event": event}
	for k, v := range fields {
		if str, ok := v.(string); ok && o.secret != "" {
			v = strings.ReplaceAll(str, o.secret, "<token>")
		}
		m[k] = v
	}
	o.mu.Lock()
	defer o.mu.Unlock()
	_ = o.enc.Encode(m) // Encode writes one line; a closed stdout only loses output.
}

// redactingWriter hides the token in the SDK's log lines (it logs the server's refusals, which
// quote the token). log.Logger writes each line with one Write call.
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

type listener struct {
	o         *out
	room      *lksdk.Room
	mu        sync.Mutex
	present   map[string]bool // identities reported as connected and not yet as gone
	leaveOnce sync.Once
	leaving   atomic.Bool   // set before we leave on our own, so the SDK's callback reports it as ours
	lastData  atomic.Int64  // unix nanoseconds of the last data packet sent, 0 if none
	done      chan struct{} // closed once the room is left, by us or by the server
}

func newListener(o *out) *listener {
	return &listener{o: o, present: map[string]bool{}, done: make(chan struct{})}
}

func (l *listener) participantConnected(identity, sid string) {
	l.mu.Lock()
	seen := l.present[identity]
	l.present[identity] = true
	l.mu.Unlock()
	if !seen {
		l.o.emit("participant_connected", map[string]any{"identity": identity, "sid": sid})
	}
}

func (l *listener) participantDisconnected(identity string) {
	l.mu.Lock()
	delete(l.present, identity)
	l.mu.Unlock()
	l.o.emit("participant_disconnected", map[string]any{"identity": identity})
}

// finish reports the end of the session once, whoever ended it.
func (l *listener) finish(reason string) {
	l.leaveOnce.Do(func() {
		l.o.emit("disconnected", map[string]any{"reason": reason})
		close(l.done)
	})
}

func (l *listener) trackSubscribed(track *webrtc.TrackRemote, pub *lksdk.RemoteTrackPublication, rp *lksdk.RemoteParticipant) {
	l.o.emit("track_subscribed", map[string]any{
		"identity":  rp.Identity(),
		"track_sid": pub.SID(),
		"name":      pub.Name(),
		"mime":      track.Codec().MimeType,
		"kind":      track.Kind().String(),
		"source":    pub.Source().String(),
	})
	go l.readRTP(track, pub.SID(), rp.Identity())
}

// readRTP reports every RTP packet of an audio track as received, without decoding; other
// tracks are drained so the SDK's buffers do not fill.
func (l *listener) readRTP(track *webrtc.TrackRemote, trackSid, identity string) {
	audio := track.Kind() == webrtc.RTPCodecTypeAudio
	for {
		pkt, _, err := track.ReadRTP()
		if err != nil {
			if !errors.Is(err, io.EOF) {
				l.o.emit("track_ended", map[string]any{"track_sid": trackSid, "error": err.Error()})
			} else {
				l.o.emit("track_ended", map[string]any{"track_sid": trackSid})
			}
			return
		}
		if !audio {
			continue
		}
		l.o.emit("rtp", map[string]any{
			"identity":  identity,
			"track_sid": trackSid,
			"seq":       pkt.SequenceNumber,
			"ts":        pkt.Timestamp,
			"marker":    pkt.Marker,
			"pt":        pkt.PayloadType,
			"ssrc":      pkt.SSRC,
			"payload":   hex.EncodeToString(pkt.Payload),
		})
	}
}

func (l *listener) dataPacket(data lksdk.DataPacket, params lksdk.DataReceiveParams) {
	user, ok := data.(*lksdk.UserDataPacket)
	if !ok {
		return
	}
	kind := "reliable"
	if user.Kind == livekit.DataPacket_LOSSY {
		kind = "lossy"
	}
	l.o.emit("data", map[string]any{
		"identity": params.SenderIdentity,
		"kind":     kind,
		"topic":    user.Topic,
		"payload":  hex.EncodeToString(user.Payload),
	})
}

func (l *listener) callbacks() *lksdk.RoomCallback {
	cb := lksdk.NewRoomCallback()
	cb.OnParticipantConnected = func(rp *lksdk.RemoteParticipant) { l.participantConnected(rp.Identity(), rp.SID()) }
	cb.OnParticipantDisconnected = func(rp *lksdk.RemoteParticipant) { l.participantDisconnected(rp.Identity()) }
	cb.OnTrackSubscribed = l.trackSubscribed
	cb.OnTrackSubscriptionFailed = func(sid string, rp *lksdk.RemoteParticipant) {
		l.o.emit("track_subscription_failed", map[string]any{"identity": rp.Identity(), "track_sid": sid})
	}
	cb.OnTrackUnsubscribed = func(track *webrtc.TrackRemote, pub *lksdk.RemoteTrackPublication, rp *lksdk.RemoteParticipant) {
		l.o.emit("track_unsubscribed", map[string]any{"identity": rp.Identity(), "track_sid": pub.SID()})
	}
	cb.OnTrackMuted = func(pub lksdk.TrackPublication, p lksdk.Participant) {
		l.o.emit("track_muted", map[string]any{"identity": p.Identity(), "track_sid": pub.SID()})
	}
	cb.OnTrackUnmuted = func(pub lksdk.TrackPublication, p lksdk.Participant) {
		l.o.emit("track_unmuted", map[string]any{"identity": p.Identity(), "track_sid": pub.SID()})
	}
	cb.OnDataPacket = l.dataPacket
	cb.OnReconnecting = func() { l.o.emit("reconnecting", nil) }
	cb.OnReconnected = func() { l.o.emit("reconnected", nil) }
	cb.OnDisconnected = func() {
		reason := livekit.DisconnectReason_UNKNOWN_REASON
		if l.leaving.Load() {
			reason = livekit.DisconnectReason_CLIENT_INITIATED
		} else if l.room != nil {
			reason = l.room.DisconnectReason()
		}
		l.finish(reason.String())
	}
	return cb
}

// publish adds the Opus track and feeds it the byte patterns every 20 ms until done closes.
func (l *listener) publish(name string) error {
	track, err := lksdk.NewLocalTrack(webrtc.RTPCodecCapability{
		MimeType: webrtc.MimeTypeOpus, ClockRate: 48000, Channels: 2,
	})
	if err != nil {
		return fmt.Errorf("create track: %w", err)
	}
	pub, err := l.room.LocalParticipant.PublishTrack(track, &lksdk.TrackPublicationOptions{
		Name: name, Source: livekit.TrackSource_MICROPHONE,
	})
	if err != nil {
		return fmt.Errorf("publish track: %w", err)
	}
	hexes := make([]string, len(publishPatterns))
	for i, p := range publishPatterns {
		hexes[i] = hex.EncodeToString(p)
	}
	l.o.emit("track_published", map[string]any{"track_sid": pub.SID(), "name": name, "patterns": hexes})
	go func() {
		tick := time.NewTicker(kSampleDuration)
		defer tick.Stop()
		for i := 0; ; i++ {
			select {
			case <-l.done:
				return
			case <-tick.C:
			}
			p := publishPatterns[i%len(publishPatterns)]
			if err := track.WriteSample(media.Sample{Data: p, Duration: kSampleDuration}, nil); err != nil &&
				!l.leaving.Load() {
				l.o.emit("error", map[string]any{"stage": "write sample", "message": err.Error()})
				return
			}
		}
	}()
	return nil
}

// command runs one stdin line.
func (l *listener) command(line string) {
	f := strings.Fields(line)
	if len(f) == 0 {
		return
	}
	fail := func(msg string) { l.o.emit("error", map[string]any{"stage": "command", "message": msg}) }
	if (f[0] != "data" && f[0] != "lossy") || len(f) < 2 || len(f) > 3 {
		fail("unknown command: " + line)
		return
	}
	payload, err := hex.DecodeString(f[1])
	if err != nil {
		fail("bad hex: " + err.Error())
		return
	}
	opts := []lksdk.DataPublishOption{lksdk.WithDataPublishReliable(f[0] == "data")}
	topic := ""
	if len(f) == 3 {
		topic = f[2]
		opts = append(opts, lksdk.WithDataPublishTopic(topic))
	}
	if err := l.room.LocalParticipant.PublishDataPacket(lksdk.UserData(payload), opts...); err != nil {
		fail("publish data: " + err.Error())
		return
	}
	l.lastData.Store(time.Now().UnixNano())
	l.o.emit("data_sent", map[string]any{"kind": map[bool]string{true: "reliable", false: "lossy"}[f[0] == "data"],
		"topic": topic, "payload": f[1]})
}

func main() {
	url := flag.String("url", "", "LiveKit server URL, e.g. ws://127.0.0.1:7880")
	token := flag.String("token", "", "access token (default: env LISTENER_TOKEN)")
	mode := flag.String("mode", "listen", "listen | publish")
	trackName := flag.String("track-name", "listener-audio", "name of the published track (publish mode)")
	verbose := flag.Bool("verbose", false, "SDK debug log on stderr")
	flag.Parse()
	if *token == "" {
		*token = os.Getenv("LISTENER_TOKEN")
	}
	if *url == "" || *token == "" || (*mode != "listen" && *mode != "publish") {
		fmt.Fprintln(os.Stderr, "usage: lk-listener --url ws://HOST:PORT [--token T | env LISTENER_TOKEN] [--mode listen|publish]")
		os.Exit(2)
	}
	if *verbose {
		stdr.SetVerbosity(1)
	}
	sdkLog := log.New(redactingWriter{os.Stderr, *token}, "", log.LstdFlags|log.Lmicroseconds)
	lksdk.SetLogger(protoLogger.LogRLogger(stdr.New(sdkLog)))

	enc := json.NewEncoder(os.Stdout)
	enc.SetEscapeHTML(false)
	o := &out{enc: enc, secret: *token}
	l := newListener(o)

	// Signals and stdin are watched before joining, so a test can stop a listener that hangs
	// in the join.
	stop := make(chan string, 2)
	sigs := make(chan os.Signal, 1)
	signal.Notify(sigs, syscall.SIGTERM, syscall.SIGINT)
	go func() { s := <-sigs; stop <- "signal " + s.String() }()
	lines := make(chan string)
	go func() {
		sc := bufio.NewScanner(os.Stdin)
		for sc.Scan() {
			lines <- sc.Text()
		}
		stop <- "stdin closed"
	}()

	room := lksdk.NewRoom(l.callbacks())
	l.room = room
	joined := make(chan error, 1)
	go func() {
		joined <- room.JoinWithToken(*url, *token, lksdk.WithAutoSubscribe(true), lksdk.WithDisableRegionDiscovery())
	}()
	select {
	case err := <-joined:
		if err != nil {
			o.emit("error", map[string]any{"stage": "connect", "message": err.Error()})
			os.Exit(1)
		}
	case why := <-stop:
		o.emit("error", map[string]any{"stage": "connect", "message": "stopped while joining: " + why})
		os.Exit(1)
	}

	info := map[string]any{
		"identity": room.LocalParticipant.Identity(),
		"sid":      room.LocalParticipant.SID(),
		"room":     room.Name(),
	}
	if si := room.ServerInfo(); si != nil {
		info["server_version"] = si.Version
		info["server_protocol"] = si.Protocol
	}
	o.emit("connected", info)
	for _, rp := range room.GetRemoteParticipants() {
		l.participantConnected(rp.Identity(), rp.SID())
	}

	if *mode == "publish" {
		if err := l.publish(*trackName); err != nil {
			o.emit("error", map[string]any{"stage": "publish", "message": err.Error()})
			l.leaving.Store(true)
			room.Disconnect()
			os.Exit(1)
		}
	}

	for {
		select {
		case line := <-lines:
			l.command(line)
		case <-stop:
			if last := l.lastData.Load(); last != 0 {
				if wait := kDataDrain - time.Since(time.Unix(0, last)); wait > 0 {
					time.Sleep(wait)
				}
			}
			l.leaving.Store(true)
			room.Disconnect()
			l.finish(livekit.DisconnectReason_CLIENT_INITIATED.String())
			return
		case <-l.done:
			return
		}
	}
}
