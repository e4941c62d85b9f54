// Plants what an injected text could: an inline script and an inline event handler. Neither may
// run under the page policy; this file itself does.
window.__planted = 'none';
const s = document.createElement('script');
s.textContent = "window.__planted = 'inline script'";
document.body.appendChild(s);
const d = document.createElement('div');
d.setAttribute('onclick', "window.__planted = 'inline handler'");
document.body.appendChild(d);
d.click();
document.getElementById('status').textContent = 'ran';
window.__fixtureDone = true;
