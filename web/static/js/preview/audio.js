// The audio player of the preview panel: a playlist of the folder's audio files, shuffle, a
// position and a volume slider, and a visualiser of 44 frequency bars. One audio element serves
// the whole life of the page; the analysis graph is made after the first user gesture, because
// browsers keep an audio context suspended until then.

import { el } from "../dom.js";
import { formatSize } from "../format.js";
import { settings, storeFlag } from "../settings.js";

const barCount = 44;

/** @type {HTMLAudioElement | null} */
let audio = null;
/** @type {AnalyserNode | null} */
let analyser = null;
/** @type {AudioContext | null} */
let audioContext = null;

/** The page's one audio element. */
export function sharedAudio() {
  if (!audio) {
    audio = new Audio();
    audio.preload = "metadata";
    const startAnalysis = () => {
      window.removeEventListener("pointerdown", startAnalysis, true);
      window.removeEventListener("keydown", startAnalysis, true);
      try {
        audioContext = new AudioContext();
        const source = audioContext.createMediaElementSource(/** @type {HTMLAudioElement} */ (audio));
        analyser = audioContext.createAnalyser();
        analyser.fftSize = 256;
        source.connect(analyser);
        analyser.connect(audioContext.destination);
      } catch {
        analyser = null;
      }
    };
    window.addEventListener("pointerdown", startAnalysis, true);
    window.addEventListener("keydown", startAnalysis, true);
  }
  return audio;
}

/** Stops whatever the shared element plays (a new preview began). */
export function stopAudio() {
  audio?.pause();
}

/** @param {number} seconds */
function clock(seconds) {
  if (!Number.isFinite(seconds) || seconds < 0) return "0:00";
  const s = Math.floor(seconds);
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}

/**
 * @typedef {{name: string, size: number, url: string}} Track
 * @typedef {{element: HTMLElement, dispose: () => void, toggle: () => void, index: () => number}} AudioPlayer
 */

/**
 * The player for `tracks`, starting at `start` (not playing until asked).
 * @param {Track[]} tracks
 * @param {number} start
 * @returns {AudioPlayer}
 */
export function createAudioPlayer(tracks, start) {
  const media = sharedAudio();
  let index = start;
  let disposed = false;
  const canvas = el("canvas", { class: "audio-bars", width: "440", height: "120" });
  const title = el("div", { class: "audio-title" });
  const position = el("div", { class: "audio-position muted" });
  const seek = el("input", { type: "range", class: "audio-seek", min: "0", max: "1000", value: "0", "aria-label": "Позиция" });
  const elapsed = el("span", { class: "audio-time", text: "0:00" });
  const total = el("span", { class: "audio-time", text: "0:00" });
  const volume = el("input", { type: "range", class: "audio-volume", min: "0", max: "1", step: "0.01", value: String(media.volume), "aria-label": "Громкость" });
  const playIcon = el("span", { class: "i i-play" });
  const play = el("button", { type: "button", class: "audio-btn audio-play", "aria-label": "Играть", title: "Играть (Пробел)" }, playIcon);
  const order = el("button", { type: "button", class: "audio-btn", title: "Случайный порядок", "aria-label": "Случайный порядок" }, el("span", { class: "i i-shuffle" }));
  const list = el("ol", { class: "audio-list" });

  const items = tracks.map((track, i) =>
    el("li", { class: "audio-item", dataset: { i: String(i) } }, el("span", { class: "audio-item-name", text: track.name }), el("span", { class: "muted", text: formatSize(track.size) })),
  );
  list.append(...items);
  list.addEventListener("click", (event) => {
    const item = /** @type {HTMLElement | null} */ (/** @type {Element} */ (event.target).closest("[data-i]"));
    if (item) load(Number(item.dataset.i), true);
  });

  function showOrder() {
    order.classList.toggle("on", settings.audioShuffle());
    order.setAttribute("aria-pressed", String(settings.audioShuffle()));
  }

  /** @param {number} i @param {boolean} autoplay */
  function load(i, autoplay) {
    index = i;
    const track = tracks[index];
    title.textContent = track.name;
    position.textContent = `Трек ${index + 1} из ${tracks.length} · ${formatSize(track.size)}`;
    items.forEach((item, n) => item.classList.toggle("current", n === index));
    if (media.dataset.src !== track.url) {
      media.dataset.src = track.url;
      media.src = track.url;
    }
    if (autoplay) {
      void audioContext?.resume();
      media.play().catch(() => {});
    }
  }

  /** @param {number} delta */
  function step(delta) {
    if (tracks.length < 2) {
      load(index, true);
      return;
    }
    let next = (index + delta + tracks.length) % tracks.length;
    if (settings.audioShuffle()) {
      next = Math.floor(Math.random() * (tracks.length - 1));
      if (next >= index) next++;
    }
    load(next, true);
  }

  function toggle() {
    if (media.paused) {
      void audioContext?.resume();
      media.play().catch(() => {});
    } else media.pause();
  }

  const onTime = () => {
    elapsed.textContent = clock(media.currentTime);
    total.textContent = clock(media.duration);
    if (media.duration > 0 && document.activeElement !== seek) seek.value = String(Math.round((media.currentTime / media.duration) * 1000));
  };
  const onState = () => {
    playIcon.className = media.paused ? "i i-play" : "i i-pause";
    play.setAttribute("aria-label", media.paused ? "Играть" : "Пауза");
    canvas.parentElement?.classList.toggle("playing", !media.paused);
  };
  const onEnded = () => {
    onTime();
    if (tracks.length > 1) step(1);
  };
  media.addEventListener("timeupdate", onTime);
  media.addEventListener("durationchange", onTime);
  media.addEventListener("play", onState);
  media.addEventListener("pause", onState);
  media.addEventListener("ended", onEnded);
  seek.addEventListener("input", () => {
    if (media.duration > 0) media.currentTime = (Number(seek.value) / 1000) * media.duration;
  });
  volume.addEventListener("input", () => (media.volume = Number(volume.value)));
  play.addEventListener("click", toggle);
  order.addEventListener("click", () => {
    storeFlag("audioShuffle", !settings.audioShuffle());
    showOrder();
  });

  // The bars: bin (i / 44)^1.5 of the range; a quarter of their height while paused; a gentle
  // sine while no analysis is available.
  const bins = new Uint8Array(128);
  const heights = new Float32Array(barCount);
  let frame = 0;
  function drawBars(/** @type {number} */ time) {
    if (disposed) return;
    frame = requestAnimationFrame(drawBars);
    const context = canvas.getContext("2d");
    if (!context) return;
    const { width, height } = canvas;
    context.clearRect(0, 0, width, height);
    if (analyser) analyser.getByteFrequencyData(bins);
    const gap = 2;
    const barWidth = (width - gap * (barCount - 1)) / barCount;
    const gradient = context.createLinearGradient(0, height, 0, 0);
    gradient.addColorStop(0, "#0ea5e9");
    gradient.addColorStop(1, "#a78bfa");
    context.fillStyle = gradient;
    for (let i = 0; i < barCount; i++) {
      let target;
      if (analyser && !media.paused) {
        const bin = Math.min(bins.length - 1, Math.floor(Math.pow(i / barCount, 1.5) * bins.length));
        target = bins[bin] / 255;
      } else {
        target = 0.3 + 0.25 * Math.sin(time / 600 + i / 3);
      }
      if (media.paused) target *= 0.25;
      heights[i] += (target - heights[i]) * 0.25;
      const h = Math.max(2, heights[i] * height);
      context.fillRect(i * (barWidth + gap), height - h, barWidth, h);
    }
  }
  frame = requestAnimationFrame(drawBars);

  showOrder();
  load(index, false);
  onState();
  onTime();

  const element = el(
    "div",
    { class: "audio-player" },
    el("div", { class: "audio-visual" }, canvas),
    title,
    position,
    el(
      "div",
      { class: "audio-controls" },
      order,
      el("button", { type: "button", class: "audio-btn", "aria-label": "Предыдущий", title: "Предыдущий", on: { click: () => step(-1) } }, el("span", { class: "i i-prev" })),
      play,
      el("button", { type: "button", class: "audio-btn", "aria-label": "Следующий", title: "Следующий", on: { click: () => step(1) } }, el("span", { class: "i i-next" })),
    ),
    el("div", { class: "audio-seek-row" }, elapsed, seek, total),
    el("label", { class: "audio-volume-row" }, el("span", { class: "muted", text: "Громкость" }), volume),
    el("div", { class: "audio-list-head", text: `Плейлист · ${tracks.length}` }),
    list,
  );
  return {
    element,
    toggle,
    index: () => index,
    dispose() {
      disposed = true;
      cancelAnimationFrame(frame);
      media.pause();
      media.removeEventListener("timeupdate", onTime);
      media.removeEventListener("durationchange", onTime);
      media.removeEventListener("play", onState);
      media.removeEventListener("pause", onState);
      media.removeEventListener("ended", onEnded);
    },
  };
}
