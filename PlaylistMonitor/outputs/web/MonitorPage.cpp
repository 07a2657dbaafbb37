// MonitorPage.cpp : the web rundown's page. The script builds every element with
// createElement and textContent, so a title from the automation system is only ever
// text; the server's policy runs no script but this one.
//
// Laid out to fit any screen from a phone to a gallery wall: the channels' cards share
// the width, each table is as wide as its card (fixed layout, titles cut with an ellipsis
// and whole on hover), and a narrow card drops its less needed columns first, never the
// times. A strip at the top names every channel's link, troubled ones first.
#include "MonitorHttp.h"

// Supplies the browser side of the rundown as three constant texts: an HTML shell, its style sheet
// and the script that fills it. The shell holds only empty containers. The script opens the event
// stream, keeps one state object that each message replaces or merges into, and then redraws the
// strip and the cards from that object. Ids and class names tie the texts together, so renaming
// one here means renaming it in the others too. The texts hold no live data; that all arrives over
// the stream.
const std::string& MonitorPageHtml()
{
    // The script looks up the ids conn, mqtt, summary and channels and uses the result without a
    // null check, so dropping one of them would stop the drawing with an exception. defer runs the
    // script only after the document is parsed, which is why those lookups find their elements.
    // The text in conn stays until the stream first opens or fails. The raw string ends at the
    // first closing parenthesis followed by PAGE and a quote, so that sequence must not occur in
    // the markup.
    static const std::string page = R"PAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>PlaylistMonitor</title>
<link rel="stylesheet" href="/app.css">
<script src="/app.js" defer></script>
</head>
<body>
<header><h1>PlaylistMonitor</h1><span id="conn" class="conn">connecting to the monitor</span><span id="mqtt" class="conn"></span></header>
<nav id="summary" class="summary" aria-label="channels"></nav>
<main id="channels"></main>
</body>
</html>
)PAGE";
    // The string is a function-local static: it is built on the first call, under the language's
    // guarantee that only one thread initialises it, and it lives until the program exits. The
    // returned reference therefore stays valid between calls, and since it is const every caller
    // shares the one copy.
    return page;
}

// Colours follow class names the script composes. A channel's state becomes a class on both its
// chip and its card, so a stalled channel gets "chip stalled" and "channel stalled" and both turn
// amber. The state "bad replies" is shortened to "bad" first, because a space would split it into
// two classes. The link badge is styled separately, from the channel's link value (up, lost or
// connecting), so a new state or link value needs its own rule here.
const std::string& MonitorPageStyle()
{
    // Each card is a size container, so the @container rules measure the card's content width and
    // not the window. With main 1400px wide at the 14px font, its padding leaves 1372px, enough
    // for two columns of 679px; a card's own padding and border leave about 655px. That is under
    // 760, so date and type go, but over 600, so segment and status stay. min(100%, 640px) lets a
    // single column shrink below 640px on a phone. c-title has no width, so it takes whatever the
    // fixed columns leave.
    static const std::string style = R"CSS(
*, *::before, *::after { box-sizing: border-box; }
html, body { max-width: 100%; overflow-x: hidden; }
body { font: 14px/1.35 system-ui, sans-serif; margin: 0; background: #10141a; color: #dde3ea; }
header { display: flex; flex-wrap: wrap; gap: .2em 1em; align-items: baseline; padding: .5em 1em; background: #1b222c; }
h1 { font-size: 1.2em; margin: 0; }
.conn { color: #8a96a3; }
.conn.down { color: #ff6b6b; font-weight: bold; }

.summary { display: flex; flex-wrap: wrap; gap: .4em; padding: .5em 1em; background: #141a22; border-bottom: 1px solid #2a3441; }
.chip { display: flex; gap: .5em; align-items: baseline; max-width: 100%; min-width: 0; padding: .2em .6em;
        border-radius: 1em; border: 1px solid #2f5d3d; background: #17261c; }
.chip .name { font-weight: bold; white-space: nowrap; }
.chip .state { white-space: nowrap; font-size: .9em; }
.chip .what { min-width: 0; overflow: hidden; text-overflow: ellipsis; white-space: nowrap; color: #b8c2cc; font-size: .9em; }
.chip.up .state { color: #6bd68a; }
.chip.stalled { border-color: #e6a23c; background: #33260f; }
.chip.stalled .state { color: #ffc35c; font-weight: bold; }
.chip.unreachable, .chip.bad { border-color: #ff6b6b; background: #3a1414; }
.chip.unreachable .state, .chip.bad .state { color: #ff8b8b; font-weight: bold; }
.chip.waiting { border-color: #3a4552; background: #1b222c; }
.chip.waiting .state { color: #8a96a3; }

main { padding: .5em 1em; display: grid; gap: 1em;
       grid-template-columns: repeat(auto-fit, minmax(min(100%, 640px), 1fr)); }
section.channel { min-width: 0; container-type: inline-size; background: #171d25; border: 1px solid #2a3441;
                  border-radius: 6px; padding: .5em .8em; }
section.channel.stalled { border-color: #e6a23c; }
section.channel.unreachable, section.channel.bad { border-color: #ff6b6b; }
.chanhead { display: flex; flex-wrap: wrap; gap: .2em 1.2em; align-items: baseline; min-width: 0; }
.chanhead h2 { font-size: 1.1em; margin: 0; overflow-wrap: anywhere; }
.source { color: #8a96a3; overflow-wrap: anywhere; }
.clock { font-family: ui-monospace, monospace; font-size: 1.1em; }
.link { font-weight: bold; padding: 0 .4em; border-radius: 3px; }
.link.up { color: #6bd68a; }
.link.lost { background: #e6a23c; color: #10141a; }
.link.connecting { color: #8a96a3; }
section.unreachable .link.connecting { background: #ff6b6b; color: #10141a; }
.linktext { color: #e6c35c; font-size: .9em; overflow-wrap: anywhere; }
.stale { color: #7a838c; }
.asof { color: #e6a23c; font-size: .85em; font-weight: normal; margin-left: .4em; }
.left .asof { font-size: .5em; }
h3 { font-size: 1em; margin: .8em 0 .2em; overflow-wrap: anywhere; }

div.now, div.next { font-family: ui-monospace, monospace; display: flex; flex-wrap: wrap; gap: .1em .6em; align-items: baseline; min-width: 0; }
div.now .label { color: #ff9f43; font-weight: bold; }
div.next .label { color: #6fb7ff; font-weight: bold; }
div.now .what, div.next .what { min-width: 0; flex: 1 1 12em; overflow: hidden; text-overflow: ellipsis; white-space: nowrap; }
div.now .left { font-size: 1.8em; font-weight: bold; color: #fff; line-height: 1.1; }
div.now .left.stale, div.next .time.stale { color: #7a838c; }
.seg { color: #6fb7ff; }
.bar { height: 6px; background: #2a3441; border-radius: 3px; overflow: hidden; margin: .2em 0 .4em; }
.bar .fill { height: 100%; background: #ff9f43; width: 0; }
.bar.stale .fill { background: #5d646b; }

table { border-collapse: collapse; width: 100%; table-layout: fixed; font-family: ui-monospace, monospace; font-size: .92em; }
th { text-align: left; color: #8a96a3; font-weight: normal; border-bottom: 1px solid #2a3441; }
th, td { padding: 1px .5em 1px 0; overflow: hidden; text-overflow: ellipsis; white-space: nowrap; }
.c-mark { width: 2ch; }
.c-id { width: 10ch; }
.c-seg { width: 4ch; }
.c-status { width: 10ch; }
.c-type { width: 10ch; }
.c-onair, .c-duration { width: 12.5ch; }
.c-date { width: 11.5ch; }
tr.onair td { background: #5a2e0e; color: #fff; font-weight: bold; }
tr.next td { background: #14324f; }
tr.done td { color: #6d7884; }
.empty { color: #8a96a3; font-style: italic; }

/* A narrow card drops what is least needed first; the times always stay. */
@container (max-width: 760px) { .c-date, .c-type { display: none; } }
@container (max-width: 600px) { .c-seg, .c-status { display: none; } .c-id { width: 9ch; } }
@container (max-width: 340px) { .c-id { display: none; } }
)CSS";
    // Order and specificity both matter in this sheet. The @container rules stand last because
    // they weigh the same as the plain column rules: placed earlier, the 9ch width for c-id would
    // lose to the 10ch one. The stale rule for the time left names both classes under div.now,
    // since a bare .stale would lose to the white set by div.now .left, and a frozen countdown
    // would then look live.
    return style;
}

// Messages arrive in two kinds: "state" replaces the kept object, "patch" goes through merge, and
// each is followed by a full redraw. A patch marked whole also replaces the object, which is how
// StateStream reports channels whose labels or order changed; merge itself never adds a channel
// and skips a label it doesn't know. A patch that comes before any picture is dropped, as there is
// nothing to merge into. Lists are matched by playlist number, created and sorted in when new, and
// their entries are replaced as one array.
const std::string& MonitorPageScript()
{
    // Times become frame counts so they can be divided: "00:01:10.05" is 70 * 25 + 5 = 1755, and
    // text of another shape gives null. The progress bar uses them: a duration of 00:02:00.00 is
    // 3000 frames, and 00:00:30.00 left is 750, so the fill is 1 - 750 / 3000, or 75.0%. A missing
    // or zero duration leaves the bar empty, and a negative time left is held at 100%. The summary
    // sorts by RANK and then by original position, so channels in equal trouble keep their order.
    static const std::string script = R"JS('use strict';
(function () {
  // Every text goes in through textContent: nothing from the automation system is markup.
  function el(tag, cls, text) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined && text !== null) e.textContent = String(text);
    return e;
  }
  // A cell or line that may be cut: the whole text on hover.
  function cut(tag, cls, text) {
    const e = el(tag, cls, text);
    e.title = String(text);
    return e;
  }
  function has(v) { return v !== undefined && v !== null; }

  // "HH:MM:SS.FF" in frames (25 a second, as the automation clock counts them).
  function frames(tc) {
    const m = /^(-?)(\d+):(\d\d):(\d\d)\.(\d\d)$/.exec(tc || '');
    if (!m) return null;
    const f = (((+m[2]) * 60 + (+m[3])) * 60 + (+m[4])) * 25 + (+m[5]);
    return m[1] ? -f : f;
  }

  // Troubled first: cannot connect or bad replies, then stalled, then waiting, then up.
  const RANK = { unreachable: 0, 'bad replies': 0, stalled: 1, waiting: 2, up: 3 };
  function stateOf(ch) { return ch.state || (ch.link === 'lost' ? 'stalled' : ch.link === 'up' ? 'up' : 'waiting'); }
  function stateClass(s) { return s === 'bad replies' ? 'bad' : s; }
  function frozen(ch) { const s = stateOf(ch); return s !== 'up' && s !== 'waiting'; }

  function linkText(ch) {
    if (ch.link === 'lost') return 'LINK LOST' + (ch.linkSince ? ' since ' + ch.linkSince : '');
    if (ch.link === 'up') return 'link up';
    return 'connecting';
  }

  function onAirOf(list) { return has(list.onAir) ? list.entries[list.onAir] : null; }

  function renderSummary(state) {
    const chans = (state.channels || []).map(function (ch, i) { return { ch: ch, i: i }; });
    chans.sort(function (a, b) { return (RANK[stateOf(a.ch)] - RANK[stateOf(b.ch)]) || (a.i - b.i); });
    const chips = chans.map(function (x) {
      const ch = x.ch, s = stateOf(ch);
      const c = el('div', 'chip ' + stateClass(s));
      c.dataset.channel = ch.label;
      c.appendChild(el('span', 'name', ch.label));
      c.appendChild(el('span', 'state', s === 'stalled' && ch.linkSince ? 'stalled since ' + ch.linkSince : s));
      let what = null;
      (ch.lists || []).some(function (l) { const e = onAirOf(l); if (e) what = e.id + ' ' + e.title; return !!e; });
      c.appendChild(cut('span', 'what', what ? 'on air: ' + what : 'nothing on air'));
      return c;
    });
    const strip = document.getElementById('summary');
    strip.replaceChildren.apply(strip, chips);
  }

  // The times of a stalled link stopped with its readings: greyed, and said as of when.
  function asOf(ch, node) {
    if (!frozen(ch)) return node;
    node.classList.add('stale');
    if (ch.linkSince) node.appendChild(el('span', 'asof', 'as of ' + ch.linkSince));
    return node;
  }

  const COLUMNS = [['c-mark', ''], ['c-id', 'ID'], ['c-title', 'TITLE'], ['c-seg', 'SEG'], ['c-status', 'STATUS'],
                   ['c-type', 'TYPE'], ['c-onair', 'ON AIR'], ['c-duration', 'DURATION'], ['c-date', 'DATE']];

  function renderList(ch, list) {
    const s = el('div', 'list');
    s.dataset.playlist = list.playlist;
    s.appendChild(el('h3', null, list.name + ' (list ' + list.playlist + ')' + (list.closed ? ' [closed]' : '')));
    const onAir = onAirOf(list);
    const next = has(list.next) ? list.entries[list.next] : null;

    const now = el('div', 'now');
    now.appendChild(el('span', 'label', 'ON AIR '));
    if (onAir) {
      now.appendChild(cut('span', 'what', onAir.id + ' ' + onAir.title + (onAir.segment >= 0 ? ' seg ' + onAir.segment : '')));
      if (list.remaining) {
        now.appendChild(el('span', 'rlabel', 'remaining'));
        now.appendChild(asOf(ch, el('span', 'left', list.remaining)));
      }
    } else {
      now.appendChild(el('span', 'empty', 'nothing'));
    }
    s.appendChild(now);
    if (onAir) {
      const total = frames(onAir.duration), left = frames(list.remaining);
      const bar = el('div', 'bar' + (frozen(ch) ? ' stale' : ''));
      const fill = el('div', 'fill');
      const done = total > 0 && left !== null ? Math.max(0, Math.min(1, 1 - left / total)) : 0;
      fill.style.width = (done * 100).toFixed(1) + '%';
      bar.appendChild(fill);
      s.appendChild(bar);
    }

    const nx = el('div', 'next');
    nx.appendChild(el('span', 'label', 'NEXT '));
    if (next) {
      nx.appendChild(cut('span', 'what', next.id + ' ' + next.title));
      if (next.segment >= 0) nx.appendChild(el('span', 'seg', 'seg ' + next.segment));
      if (list.countdown) nx.appendChild(asOf(ch, el('span', 'time', ' in ' + list.countdown)));
    } else {
      nx.appendChild(el('span', 'empty', 'nothing'));
    }
    s.appendChild(nx);

    if (!list.entries.length) { s.appendChild(el('div', 'empty', 'no entries')); return s; }
    // Fixed layout: the head row's widths hold, so no title can push the table past its card.
    const t = el('table');
    const head = el('tr');
    COLUMNS.forEach(function (c) { head.appendChild(el('th', c[0], c[1])); });
    t.appendChild(head);
    list.entries.forEach(function (e, i) {
      const r = el('tr', i === list.onAir ? 'onair' : i === list.next ? 'next' : (e.status === 'Done' ? 'done' : ''));
      [i === list.onAir ? '>' : '', e.id, e.title, e.segment >= 0 ? e.segment : '-', e.status, e.type, e.onAir, e.duration, e.date]
        .forEach(function (v, k) { r.appendChild(cut('td', COLUMNS[k][0], v)); });
      t.appendChild(r);
    });
    s.appendChild(t);
    return s;
  }

  function renderChannel(ch) {
    const st = stateOf(ch);
    const s = el('section', 'channel ' + stateClass(st));
    s.dataset.channel = ch.label;
    s.dataset.state = st;
    const h = el('div', 'chanhead');
    h.appendChild(el('h2', null, ch.label));
    if (ch.source !== ch.label) h.appendChild(el('span', 'source', ch.source));
    h.appendChild(asOf(ch, el('span', 'clock', ch.clock ? ch.clock : '--')));
    h.appendChild(el('span', 'link ' + ch.link, linkText(ch)));
    s.appendChild(h);
    if (ch.linkText) s.appendChild(el('div', 'linktext', ch.linkText));
    if (ch.problem) s.appendChild(el('div', 'linktext', ch.problem));
    if (!ch.lists.length) s.appendChild(el('div', 'empty', 'no playlist reported yet'));
    ch.lists.forEach(function (l) { s.appendChild(renderList(ch, l)); });
    return s;
  }

  let state = null;
  function render() {
    if (!state) return;
    renderSummary(state);
    const main = document.getElementById('channels');
    const parts = (state.channels || []).map(renderChannel);
    main.replaceChildren.apply(main, parts);
    const broker = document.getElementById('mqtt');   // the MQTT broker, when publishing
    broker.textContent = state.mqtt ? state.mqtt.text : '';
    broker.className = 'conn' + (state.mqtt && !state.mqtt.connected ? ' down' : '');
    document.body.dataset.updated = String(Date.now());
  }

  // A change names a channel by its label and a list by its number, and carries only the
  // fields that differ (null for one that went).
  function merge(p) {
    if (p.whole) { delete p.whole; state = p; return; }
    if (!state) return;
    state.t = p.t; state.wall = p.wall;
    (p.channels || []).forEach(function (pc) {
      const ch = state.channels.find(function (c) { return c.label === pc.label; });
      if (!ch) return;
      Object.keys(pc).forEach(function (k) { if (k !== 'lists' && k !== 'removedLists') ch[k] = pc[k]; });
      (pc.lists || []).forEach(function (pl) {
        let l = ch.lists.find(function (x) { return x.playlist === pl.playlist; });
        if (!l) {
          l = { playlist: pl.playlist, entries: [] };
          ch.lists.push(l);
          ch.lists.sort(function (a, b) { return a.playlist - b.playlist; });
        }
        Object.keys(pl).forEach(function (k) { l[k] = pl[k]; });
      });
      if (pc.removedLists)
        ch.lists = ch.lists.filter(function (l) { return pc.removedLists.indexOf(l.playlist) < 0; });
    });
  }

  function setConn(up) {
    const c = document.getElementById('conn');
    c.textContent = up ? 'live' : 'monitor unreachable';
    c.className = up ? 'conn' : 'conn down';
  }

  // The stream brings the whole picture once, then its changes (each second too, for the
  // clocks); a reconnect brings it whole again.
  const events = new EventSource('/api/events');
  events.onopen = function () { setConn(true); };
  events.onerror = function () { setConn(false); };
  events.addEventListener('state', function (m) { state = JSON.parse(m.data); render(); });
  events.addEventListener('patch', function (m) { merge(JSON.parse(m.data)); render(); });
})();
)JS";
    // Some rules to keep when changing the script: onAir and next are positions in the list's
    // entries, and 0 is a valid one, so they are tested with has() and not for truth, or a first
    // row on air would be missed. A patch clears a field by sending null, which has() also treats
    // as absent. The cell values in renderList follow the order of COLUMNS, so a new column needs
    // an entry in both places. EventSource reconnects by itself, so onerror only changes the
    // connection text while the last picture stays on screen.
    return script;
}
