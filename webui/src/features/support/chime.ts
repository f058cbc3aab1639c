// Two short sine tones when an operator replies. The audio context is made
// on first use and kept for the page's life; any failure stays silent.
let ctx: AudioContext | null = null;

export function playSupportChime(): void {
  try {
    // Older Safari has only the prefixed constructor.
    const w = window as { AudioContext?: typeof AudioContext; webkitAudioContext?: typeof AudioContext };
    const C = w.AudioContext ?? w.webkitAudioContext;
    if (!C) return;
    ctx = ctx ?? new C();
    const c = ctx!;
    const tone = (freq: number, start: number, dur: number) => {
      const t0 = c.currentTime + start;
      const osc = c.createOscillator();
      const gain = c.createGain();
      osc.type = "sine";
      osc.frequency.value = freq;
      gain.gain.setValueAtTime(0.0001, t0);
      gain.gain.exponentialRampToValueAtTime(0.18, t0 + 0.02);
      gain.gain.exponentialRampToValueAtTime(0.0001, t0 + dur);
      osc.connect(gain).connect(c.destination);
      osc.start(t0);
      osc.stop(t0 + dur + 0.02);
    };
    tone(880, 0, 0.18);
    tone(1175, 0.12, 0.22);
  } catch {
    // no sound is fine
  }
}

// Whether a newly loaded thread should chime: only after a first load, and
// only when operator replies grew.
export function shouldChime(previous: number | null, admins: number): boolean {
  return previous !== null && admins > previous;
}
