// Talks to the core through the shell's bridge: a command is posted as {cmd, args} and answered
// with the answer's JSON text; a failure rejects with the core's error text. Events arrive as
// window.__veltoEvent(name, payloadJsonText).
const bridge = window.webkit?.messageHandlers?.velto;

async function invoke(cmd, args = {}) {
  if (!bridge) throw new Error('no bridge to the core');
  const text = await bridge.postMessage({ cmd, args });
  return JSON.parse(text);
}

function showRecording(active) {
  const el = document.getElementById('recording');
  el.dataset.state = active ? 'recording' : 'idle';
  el.textContent = active ? 'Recording' : 'Not recording';
}

async function refreshRecording() {
  try {
    showRecording(await invoke('recording_active'));
  } catch (err) {
    const el = document.getElementById('recording');
    el.dataset.state = 'unknown';
    el.textContent = `Recording state unknown: ${err}`;
  }
}

async function askBuild() {
  const out = document.getElementById('reply');
  try {
    const answer = await invoke('get_build_info');
    out.classList.remove('failed');
    out.textContent = JSON.stringify(answer, null, 2);
  } catch (err) {
    out.classList.add('failed');
    out.textContent = String(err);
  }
}

window.__veltoEvent = (name, payloadText) => {
  document.getElementById('event').textContent = `${name} ${payloadText}`;
  if (name.startsWith('recording://')) refreshRecording();
};

document.getElementById('call').addEventListener('click', askBuild);
refreshRecording();
askBuild();
