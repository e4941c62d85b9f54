import { useCallback, useEffect, useRef, useState } from "react";
import { bridge } from "../../bridge/commandBridge";
import { shell } from "../../bridge/shell";
import type { ClipRef, Settings } from "../../bridge/types";
import { SpeakerIcon } from "../../shared/icons";
import { loadVolume, saveVolume } from "./zoom";

export interface AudioTracksProps {
  clips: readonly ClipRef[];
  setRef: (slot: number) => (el: HTMLMediaElement | null) => void;
  /** The slot of the first track: the number of video feeds. */
  baseIndex: number;
}

type MuteKey = "audio_mic_muted" | "audio_desktop_muted";

const trackName = (sourceId: string) => (sourceId === "audio-mic" ? "Mic" : "Desktop audio");
const muteKey = (sourceId: string): MuteKey => (sourceId === "audio-mic" ? "audio_mic_muted" : "audio_desktop_muted");

/** The trade's sound tracks: hidden audio elements in sync with the feeds, with mute and volume. */
export function AudioTracks({ clips, setRef, baseIndex }: AudioTracksProps) {
  const [settings, setSettings] = useState<Settings | null>(null);
  const gone = useRef(false);
  const hasTracks = clips.length > 0;

  useEffect(() => {
    gone.current = false;
    if (hasTracks)
      bridge.getSettings().then(
        (s) => {
          if (!gone.current) setSettings(s);
        },
        (e: unknown) => console.error("getSettings failed:", e),
      );
    return () => {
      gone.current = true;
    };
  }, [hasTracks]);

  if (!hasTracks) return null;

  const toggle = (key: MuteKey) => {
    if (!settings) return;
    const before = settings;
    const copy = { ...settings, [key]: !settings[key] };
    setSettings(copy);
    bridge.setSettings(copy).catch((e: unknown) => {
      console.error("setSettings failed:", e);
      if (!gone.current) setSettings(before);
    });
  };

  return (
    <div className="audio-tracks" role="group" aria-label="Audio tracks">
      {clips.map((clip, i) => (
        <AudioTrack
          key={clip.source_id}
          clip={clip}
          attach={setRef(baseIndex + i)}
          muted={settings ? settings[muteKey(clip.source_id)] : false}
          ready={settings !== null}
          onToggle={() => toggle(muteKey(clip.source_id))}
        />
      ))}
    </div>
  );
}

interface AudioTrackProps {
  clip: ClipRef;
  attach: (el: HTMLMediaElement | null) => void;
  muted: boolean;
  ready: boolean;
  onToggle: () => void;
}

function AudioTrack({ clip, attach, muted, ready, onToggle }: AudioTrackProps) {
  const [volume, setVolume] = useState(() => loadVolume(clip.source_id));
  const element = useRef<HTMLAudioElement | null>(null);
  const name = trackName(clip.source_id);
  const action = `${muted ? "Unmute" : "Mute"} ${name}`;
  const initialVolume = useRef(volume);
  const ref = useCallback(
    (el: HTMLAudioElement | null) => {
      element.current = el;
      if (el) el.volume = initialVolume.current;
      attach(el);
    },
    [attach],
  );

  return (
    <div className="audio-track">
      <audio
        ref={ref}
        src={shell.assetUrl(clip.path)}
        muted={muted}
        preload="auto"
        hidden
      />
      <button
        type="button"
        className={`audio-mute${muted ? " is-muted" : ""}`}
        aria-pressed={muted}
        aria-label={action}
        title={`${action} — un-muted tracks are included when clips are shared`}
        disabled={!ready}
        onClick={onToggle}
      >
        <SpeakerIcon muted={muted} />
      </button>
      <span className="audio-name">{name}</span>
      <input
        type="range"
        className="audio-volume"
        aria-label={`${name} volume`}
        min={0}
        max={1}
        step={0.05}
        value={volume}
        onChange={(e) => {
          const v = Number(e.target.value);
          setVolume(v);
          saveVolume(clip.source_id, v);
          initialVolume.current = v;
          if (element.current) element.current.volume = v;
        }}
      />
    </div>
  );
}
