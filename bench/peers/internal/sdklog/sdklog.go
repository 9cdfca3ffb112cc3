// Package sdklog sends the LiveKit SDK's log lines to standard error with the access token hidden
// (the SDK logs the server's refusals, which quote it).
package sdklog

import (
	"io"
	"log"
	"os"
	"strings"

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

// Install makes the SDK log to standard error, with token replaced by "<token>".
func Install(token string) {
	lksdk.SetLogger(protoLogger.LogRLogger(stdr.New(log.New(redactingWriter{os.Stderr, token}, "", log.LstdFlags|log.Lmicroseconds))))
}
