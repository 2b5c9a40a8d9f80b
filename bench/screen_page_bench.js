// The page's side of screen viewing in headless Chromium: what the screen
// page spends on one 1,024 x 640 frame, and the frames it paints per second
// at its pacing. Run by hand, after `npm ci` in tests/web (it uses the page
// tests' harness and playwright-core):
//
//   node bench/screen_page_bench.js [calls]
//
// The pages run over the application's transport (the web view's message
// handler, as the page tests stand it in), whose screen_frame answers come
// at once from replies made in the page beforehand: the reply the backend
// makes ({"w","h","seq","b64"}) for a desktop-like picture (plain, grey, a
// photo), wrapped as the shell wraps every reply, a new seq each time. So
// what is timed is the page's own work, not how the text gets there.
// Medians over `calls` (default 40):
//   frame  the bridge's screenFrame: the page API unwrapping the shell's
//          reply (shown apart: it is the page API's) and the bridge turning
//          it into pixels;
//   draw   the pixels put on the page's canvas (one pixel read back, so the
//          put has really happened);
//   page   one poll of the real screen page while viewing, from its
//          screenFrame call to its status line naming the new frame.
// Then the page views for 5 s and counts the frames it paints (its poll runs
// every 250 ms). The last line: `page_decode_draw_ms <frame + draw>
// unwrap_ms <u> page_ms <p> page_fps <f>`.
'use strict';

const { startServer, launch, openPage } = require('../tests/web/harness');

const W = 1024;
const H = 640;
const FRAMES = Number(process.argv[2]) > 0 ? Number(process.argv[2]) : 40;

function desktopPixels() {
  const px = Buffer.alloc(W * H * 4);
  let seed = 12345;
  for (let y = 0; y < H; y++) {
    for (let x = 0; x < W; x++) {
      const i = (y * W + x) * 4;
      let rgb;
      if (y < H / 2) {
        rgb = x > 40 && x < 360 && y > 40 && y < 250 ? [255, 255, 255] : [60, 120, 180];
      } else if (x < W / 2) {
        rgb = [240, 240, 240];
      } else {
        seed = (seed * 1103515245 + 12345) >>> 0;
        rgb = [seed >>> 24, (seed >>> 16) & 255, (seed >>> 8) & 255];
      }
      px[i] = rgb[0];
      px[i + 1] = rgb[1];
      px[i + 2] = rgb[2];
      px[i + 3] = 255;
    }
  }
  return px;
}

function median(xs) {
  const s = xs.slice().sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

async function main() {
  const b64 = desktopPixels().toString('base64');
  const srv = await startServer({ inApp: true, transport: 'webkit' });
  const browser = await launch();
  try {
    const host = srv.host;
    host.on('screen_set_viewing', () => null);
    host.on('screen_input', () => null);
    // Each page the shell loads brings the stand-in handler again; the page
    // API keeps the first. Later ones are ignored, so the handler patched
    // below is the one the page API calls.
    await browser.context.addInitScript(() => {
      let first = null;
      Object.defineProperty(window, 'webkit', {
        configurable: true,
        get: () => first,
        set: (v) => { if (!first) first = v; },
      });
    });
    const page = await openPage(browser, srv.url + '/shell.html');
    await page.click('#sidebar a[href="screen.html"]');
    await page.locator('#screenToggle').waitFor();

    // screen_frame answered in the page: four replies made beforehand (seq
    // 1 to 4 in turn, so every poll paints), as flat strings like the ones
    // the web view hands over.
    await page.evaluate(({ b64, w, h }) => {
      const flat = (t) => new TextDecoder().decode(new TextEncoder().encode(t));
      const wrapped = [1, 2, 3, 4].map((seq) =>
        flat(JSON.stringify({ ok: true, value: JSON.stringify({ w, h, seq, b64 }) })));
      window.__wrapped = wrapped;
      let next = 0;
      const handler = window.webkit.messageHandlers.bwshell;
      const forward = handler.postMessage;
      handler.postMessage = function (text) {
        if (JSON.parse(text).cmd === 'screen_frame') return Promise.resolve(wrapped[next++ % wrapped.length]);
        return forward.call(this, text);
      };
    }, { b64, w: W, h: H });

    const parts = await page.evaluate(async (n) => {
      const frame = [];
      const unwrap = [];
      const draw = [];
      const canvas = document.querySelector('#screenCanvas');
      for (let i = 0; i < n; i++) {
        let t0 = performance.now();
        JSON.parse(window.__wrapped[i % window.__wrapped.length]);
        unwrap.push(performance.now() - t0);
        t0 = performance.now();
        const f = await window.BW.screenFrame();
        frame.push(performance.now() - t0);
        if (canvas.width !== f.w || canvas.height !== f.h) {
          canvas.width = f.w;
          canvas.height = f.h;
        }
        const ctx = canvas.getContext('2d');
        t0 = performance.now();
        ctx.putImageData(new ImageData(f.data, f.w, f.h), 0, 0);
        ctx.getImageData(0, 0, 1, 1);
        draw.push(performance.now() - t0);
      }
      return { frame, unwrap, draw };
    }, FRAMES);
    const frame = median(parts.frame);
    const unwrap = median(parts.unwrap);
    const draw = median(parts.draw);

    // The real page while viewing: each poll from its screenFrame call to
    // the status line that names the frame it painted.
    await page.evaluate(() => {
      const bw = window.BW;
      const original = bw.screenFrame;
      window.__polls = [];
      window.__paints = [];
      bw.screenFrame = function () {
        window.__pollStart = performance.now();
        return original.apply(this, arguments);
      };
      const status = document.querySelector('#screenStatus');
      new MutationObserver(() => {
        if (/第 \d+ 帧/.test(status.textContent)) {
          const now = performance.now();
          window.__paints.push(now);
          window.__polls.push(now - window.__pollStart);
        }
      }).observe(status, { childList: true, characterData: true, subtree: true });
    });
    await page.click('#screenToggle');
    await page.waitForTimeout(5000);
    const viewed = await page.evaluate(() => ({ polls: window.__polls, paints: window.__paints }));
    await page.click('#screenToggle');
    const pageMs = median(viewed.polls);
    const p = viewed.paints;
    const fps = p.length > 1 ? (p.length - 1) / ((p[p.length - 1] - p[0]) / 1000) : 0;

    console.log(`1024x640 frame, ${FRAMES} calls (medians):`);
    console.log(`  frame ${frame.toFixed(2)} ms (screenFrame: of it ${unwrap.toFixed(2)} ms the page API unwrapping ` +
      'the reply, the rest the bridge turning it into pixels)');
    console.log(`  draw  ${draw.toFixed(2)} ms (pixels put on the canvas)`);
    console.log(`  page  ${pageMs.toFixed(2)} ms (one poll of the screen page, from its call to the painted frame)`);
    console.log(`page paints ${fps.toFixed(2)} frames per second at its 250 ms poll (${p.length} in 5 s)`);
    console.log(`page_decode_draw_ms ${(frame + draw).toFixed(2)} unwrap_ms ${unwrap.toFixed(2)} ` +
      `page_ms ${pageMs.toFixed(2)} page_fps ${fps.toFixed(2)}`);
    await page.close();
  } finally {
    await browser.close();
    await srv.close();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
