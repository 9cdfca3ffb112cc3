// The station's listener page: joins the room with a subscribe-only token from the local page
// server (/config), plays the station's audio track, shows each channel's level and strongest
// frequency, and lists the data messages as they arrive.
//
// What the page sees is also kept in window.vornixListener, for scripts that watch the page;
// window.vornixInbound() reads the station track's receive statistics (codec, packets, loss and
// concealment) from the browser.
"use strict";

(function () {
  const LK = window.LivekitClient;
  const MAX_MESSAGES = 50;
  const FFT_SIZE = 8192;          // 5.9 Hz bins at 48 kHz
  const SILENCE_DBFS = -70;       // below this a channel counts as silent
  const ANALYSIS_INTERVAL_MS = 250;

  const status = {
    state: "starting",
    room: "",
    trackSubscribed: false,
    audioPlaying: false,
    channels: [{ hz: 0, dbfs: -Infinity }, { hz: 0, dbfs: -Infinity }],
    messages: [],  // { from, text, binary, at }
    error: "",
  };
  window.vornixListener = status;

  const $ = (id) => document.getElementById(id);
  let stationTrack = null;

  // The inbound-rtp statistics of the station's track (WebRTC statistics, RTCInboundRtpStreamStats),
  // with the codec the browser receives; null before the track is subscribed.
  window.vornixInbound = async () => {
    if (!stationTrack || !stationTrack.receiver) return null;
    const report = await stationTrack.receiver.getStats();
    let inbound = null;
    const codecs = [];
    report.forEach((s) => {
      if (s.type === "inbound-rtp" && s.kind === "audio") inbound = s;
      if (s.type === "codec") codecs.push(`${s.payloadType} ${s.mimeType}${s.sdpFmtpLine ? " " + s.sdpFmtpLine : ""}`);
    });
    if (!inbound) return null;
    const codec = inbound.codecId ? report.get(inbound.codecId) : null;
    return {
      ssrc: inbound.ssrc,
      codec: codec ? codec.mimeType : "",
      codecs,  // every codec the receiver's statistics name, "<payload type> <mime type> [<fmtp>]"
      packetsReceived: inbound.packetsReceived || 0,
      packetsLost: inbound.packetsLost || 0,
      packetsDiscarded: inbound.packetsDiscarded || 0,
      fecPacketsReceived: inbound.fecPacketsReceived || 0,
      totalSamplesReceived: inbound.totalSamplesReceived || 0,
      concealedSamples: inbound.concealedSamples || 0,
      silentConcealedSamples: inbound.silentConcealedSamples || 0,
      concealmentEvents: inbound.concealmentEvents || 0,
      jitterBufferDelay: inbound.jitterBufferDelay || 0,
      jitterBufferEmittedCount: inbound.jitterBufferEmittedCount || 0,
    };
  };

  function setState(state, detail) {
    status.state = state;
    const el = $("state");
    el.textContent = detail ? `${state}: ${detail}` : state;
    el.className = "state " + state;
  }

  function showMessage(payload, participant) {
    let text;
    let binary = false;
    try {
      text = new TextDecoder("utf-8", { fatal: true }).decode(payload);
    } catch (e) {
      binary = true;
      const hex = Array.from(payload.slice(0, 32), (b) => b.toString(16).padStart(2, "0")).join(" ");
      text = `${payload.length} bytes: ${hex}${payload.length > 32 ? " …" : ""}`;
    }
    const entry = { from: participant ? participant.identity : "", text, binary, at: new Date().toISOString() };
    status.messages.push(entry);
    if (status.messages.length > MAX_MESSAGES) status.messages.shift();

    const now = $("now");
    now.textContent = text;
    now.classList.toggle("binary", binary);
    const li = document.createElement("li");
    li.textContent = `${entry.at.slice(11, 19)}  ${text}`;
    if (binary) li.className = "binary";
    const list = $("messages");
    list.prepend(li);
    while (list.children.length > MAX_MESSAGES) list.lastChild.remove();
  }

  // Level and strongest frequency of each channel, from the received track itself.
  function analyse(track) {
    const ctx = new AudioContext({ sampleRate: 48000 });
    const source = ctx.createMediaStreamSource(new MediaStream([track.mediaStreamTrack]));
    const splitter = ctx.createChannelSplitter(2);
    source.connect(splitter);
    const analysers = [0, 1].map((ch) => {
      const a = ctx.createAnalyser();
      a.fftSize = FFT_SIZE;
      a.smoothingTimeConstant = 0;
      splitter.connect(a, ch);
      return a;
    });
    const spectrum = new Float32Array(FFT_SIZE / 2);
    const wave = new Float32Array(FFT_SIZE);
    const names = ["left", "right"];
    const timer = setInterval(() => {
      if (ctx.state === "suspended") ctx.resume().catch(() => {});
      analysers.forEach((a, ch) => {
        a.getFloatTimeDomainData(wave);
        let sum = 0;
        for (const v of wave) sum += v * v;
        const dbfs = 10 * Math.log10(sum / wave.length + 1e-12);
        a.getFloatFrequencyData(spectrum);
        let best = 1;
        for (let i = 2; i < spectrum.length - 1; i++) if (spectrum[i] > spectrum[best]) best = i;
        // Parabolic interpolation between the peak bin and its neighbours.
        const [l, c, r] = [spectrum[best - 1], spectrum[best], spectrum[best + 1]];
        const shift = (l - r) / (2 * (l - 2 * c + r) || 1);
        const hz = dbfs > SILENCE_DBFS ? ((best + shift) * ctx.sampleRate) / FFT_SIZE : 0;
        status.channels[ch] = { hz: Math.round(hz * 10) / 10, dbfs: Math.round(dbfs * 10) / 10 };
        $(`meter-${names[ch]}`).style.width = `${Math.max(0, Math.min(100, (dbfs + 60) * (100 / 60)))}%`;
        $(`level-${names[ch]}`).textContent =
          dbfs > SILENCE_DBFS ? `${dbfs.toFixed(0)} dBFS, ${hz.toFixed(0)} Hz` : "silent";
      });
    }, ANALYSIS_INTERVAL_MS);
    return () => {
      clearInterval(timer);
      ctx.close();
    };
  }

  async function main() {
    let config;
    try {
      const res = await fetch("config", { cache: "no-store" });
      if (!res.ok) throw new Error(`config: HTTP ${res.status}`);
      config = await res.json();
    } catch (e) {
      status.error = String(e);
      setState("error", String(e));
      return;
    }
    status.room = config.room;
    $("title").textContent = config.title || config.room;
    document.title = `${config.title || config.room} · listener`;

    const room = new LK.Room({ adaptiveStream: false, dynacast: false });
    let stopAnalysis = null;
    room
      .on(LK.RoomEvent.ConnectionStateChanged, (s) => setState(s))
      .on(LK.RoomEvent.TrackSubscribed, (track, pub, participant) => {
        if (track.kind !== LK.Track.Kind.Audio) return;
        const el = track.attach();
        document.body.appendChild(el);
        el.hidden = true;
        status.trackSubscribed = true;
        stationTrack = track;
        $("track").textContent = `· ${pub.trackName || "audio"} from ${participant.name || participant.identity}`;
        if (stopAnalysis) stopAnalysis();
        stopAnalysis = analyse(track);
      })
      .on(LK.RoomEvent.TrackUnsubscribed, (track) => {
        track.detach().forEach((el) => el.remove());
        status.trackSubscribed = false;
        if (stationTrack === track) stationTrack = null;
        $("track").textContent = "";
        if (stopAnalysis) stopAnalysis();
        stopAnalysis = null;
      })
      .on(LK.RoomEvent.AudioPlaybackStatusChanged, () => {
        status.audioPlaying = room.canPlaybackAudio;
        $("listen").hidden = room.canPlaybackAudio;
      })
      .on(LK.RoomEvent.DataReceived, (payload, participant) => showMessage(payload, participant));

    $("listen").onclick = () => room.startAudio();
    setState("connecting");
    try {
      await room.connect(config.url, config.token, { autoSubscribe: true });
    } catch (e) {
      status.error = String(e);
      setState("error", e.message || String(e));
      return;
    }
    status.audioPlaying = room.canPlaybackAudio;
    $("listen").hidden = room.canPlaybackAudio;
  }

  main();
})();
