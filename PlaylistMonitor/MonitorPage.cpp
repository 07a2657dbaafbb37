// MonitorPage.cpp : the web rundown's page. The script builds every element with
// createElement and textContent, so a title from the automation system is only ever
// text; the server's policy runs no script but this one.
#include "MonitorHttp.h"

// Returns the bare frame of the page; main stays empty until the script fills it. The ids
// channels, conn and mqtt are looked up by the script, so a renamed id must change in both places.
// The paths /app.css and /app.js must be answered by the server.
const std::string& MonitorPageHtml()
{
    // Built once on the first call, which C++ makes safe between threads, and kept until the
    // program ends, so callers may hold the reference. The raw text starts right after the bracket
    // so that the doctype comes first. The script tag's defer lets the script run only once the
    // elements it looks up exist.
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
<main id="channels"></main>
</body>
</html>
)PAGE";
    return page;
}

// Most class names here are set by the script, so the two must be changed together. A channel's
// link value (up, lost or connecting) is used directly as a class, and a new value would show
// without a colour until it gets a rule.
const std::string& MonitorPageStyle()
{
    // The grid fits as many channel columns of at least 42em as the window allows. Table cells use
    // white-space: pre so that runs of blanks in identifiers and titles stay visible. The class
    // down turns both header indicators red, the one for the monitor and the one for the broker.
    static const std::string style = R"CSS(
body { font: 14px/1.35 system-ui, sans-serif; margin: 0; background: #10141a; color: #dde3ea; }
header { display: flex; gap: 1em; align-items: baseline; padding: .5em 1em; background: #1b222c; }
h1 { font-size: 1.2em; margin: 0; }
.conn { color: #8a96a3; }
.conn.down { color: #ff6b6b; font-weight: bold; }
main { padding: .5em 1em; display: grid; gap: 1em; grid-template-columns: repeat(auto-fill, minmax(42em, 1fr)); }
section.channel { background: #171d25; border: 1px solid #2a3441; border-radius: 6px; padding: .5em .8em; }
section.channel.lost { border-color: #ff6b6b; }
.chanhead { display: flex; flex-wrap: wrap; gap: .2em 1.2em; align-items: baseline; }
.chanhead h2 { font-size: 1.1em; margin: 0; }
.clock { font-family: ui-monospace, monospace; font-size: 1.1em; }
.link { font-weight: bold; padding: 0 .4em; border-radius: 3px; }
.link.up { color: #6bd68a; }
.link.lost { background: #ff6b6b; color: #10141a; }
.link.connecting { color: #e6c35c; }
.linktext { color: #e6c35c; font-size: .9em; }
h3 { font-size: 1em; margin: .8em 0 .2em; }
.now, .next { font-family: ui-monospace, monospace; }
.now .label { color: #ff9f43; font-weight: bold; }
.next .label { color: #6fb7ff; font-weight: bold; }
table { border-collapse: collapse; width: 100%; font-family: ui-monospace, monospace; font-size: .92em; }
th { text-align: left; color: #8a96a3; font-weight: normal; border-bottom: 1px solid #2a3441; }
td { padding: 1px .5em 1px 0; white-space: pre; }
tr.onair td { background: #5a2e0e; color: #fff; font-weight: bold; }
tr.next td { background: #14324f; }
tr.done td { color: #6d7884; }
.empty { color: #8a96a3; font-style: italic; }
)CSS";
    return style;
}

// The script keeps no picture of its own. An event from /api/events only triggers load, its
// content is not read; load fetches the whole of /api/state and render rebuilds all channels from
// it. The new elements are complete before replaceChildren swaps them in, so a failed fetch, parse
// or build leaves the last picture standing while the header reports the monitor unreachable.
const std::string& MonitorPageScript()
{
    // In each list, onAir and next are positions in entries, compared with null and undefined
    // because 0 is a valid position. A row that is both gets the on-air style, and a negative
    // segment shows as "-". Every channel needs a lists array and every list an entries array,
    // even when empty. While a fetch runs, further calls only set again: ten events in that time
    // cause one more fetch, not ten. The load in onopen catches up on what was missed while the
    // stream was down, and the one-second timer also retries after a failure.
    static const std::string script = R"JS('use strict';
(function () {
  // Every text goes in through textContent: nothing from the automation system is markup.
  function el(tag, cls, text) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined && text !== null) e.textContent = String(text);
    return e;
  }

  function linkText(ch) {
    if (ch.link === 'lost') return 'LINK LOST' + (ch.linkSince ? ' since ' + ch.linkSince : '');
    if (ch.link === 'up') return 'link up';
    return 'connecting';
  }

  function entryLine(cls, label, e, timeLabel, time) {
    const p = el('div', cls);
    p.appendChild(el('span', 'label', label + ' '));
    if (!e) { p.appendChild(el('span', 'empty', 'nothing')); return p; }
    p.appendChild(el('span', 'what', e.id + ' ' + e.title + (e.segment >= 0 ? ' seg ' + e.segment : '')));
    if (time) p.appendChild(el('span', 'time', '  ' + timeLabel + ' ' + time));
    return p;
  }

  function renderList(list) {
    const s = el('div', 'list');
    s.dataset.playlist = list.playlist;
    s.appendChild(el('h3', null, list.name + ' (list ' + list.playlist + ')' + (list.closed ? ' [closed]' : '')));
    const onAir = list.onAir !== undefined && list.onAir !== null ? list.entries[list.onAir] : null;
    const next = list.next !== undefined && list.next !== null ? list.entries[list.next] : null;
    s.appendChild(entryLine('now', 'ON AIR', onAir, 'remaining', list.remaining));
    s.appendChild(entryLine('next', 'NEXT', next, 'in', list.countdown));
    if (!list.entries.length) { s.appendChild(el('div', 'empty', 'no entries')); return s; }
    const t = el('table');
    const head = el('tr');
    ['', 'ID', 'TITLE', 'SEG', 'STATUS', 'TYPE', 'ON AIR', 'DURATION', 'DATE'].forEach(function (h) { head.appendChild(el('th', null, h)); });
    t.appendChild(head);
    list.entries.forEach(function (e, i) {
      const r = el('tr', i === list.onAir ? 'onair' : i === list.next ? 'next' : (e.status === 'Done' ? 'done' : ''));
      [i === list.onAir ? '>' : '', e.id, e.title, e.segment >= 0 ? e.segment : '-', e.status, e.type, e.onAir, e.duration, e.date]
        .forEach(function (v) { r.appendChild(el('td', null, v)); });
      t.appendChild(r);
    });
    s.appendChild(t);
    return s;
  }

  function renderChannel(ch) {
    const s = el('section', 'channel' + (ch.link === 'lost' ? ' lost' : ''));
    s.dataset.channel = ch.label;
    const h = el('div', 'chanhead');
    h.appendChild(el('h2', null, ch.label));
    if (ch.source !== ch.label) h.appendChild(el('span', 'source', ch.source));
    h.appendChild(el('span', 'clock', ch.clock ? ch.clock : '--'));
    h.appendChild(el('span', 'link ' + ch.link, linkText(ch)));
    s.appendChild(h);
    if (ch.linkText) s.appendChild(el('div', 'linktext', ch.linkText));
    if (ch.problem) s.appendChild(el('div', 'linktext', ch.problem));
    if (!ch.lists.length) s.appendChild(el('div', 'empty', 'no playlist reported yet'));
    ch.lists.forEach(function (l) { s.appendChild(renderList(l)); });
    return s;
  }

  function render(state) {
    const main = document.getElementById('channels');
    const parts = (state.channels || []).map(renderChannel);
    main.replaceChildren.apply(main, parts);
    const broker = document.getElementById('mqtt');   // the MQTT broker, when publishing
    broker.textContent = state.mqtt ? state.mqtt.text : '';
    broker.className = 'conn' + (state.mqtt && !state.mqtt.connected ? ' down' : '');
    document.body.dataset.updated = String(Date.now());
  }

  function setConn(up) {
    const c = document.getElementById('conn');
    c.textContent = up ? 'live' : 'monitor unreachable';
    c.className = up ? 'conn' : 'conn down';
  }

  // One fetch at a time; notifications that arrive meanwhile ask for one more.
  let busy = false, again = false;
  function load() {
    if (busy) { again = true; return; }
    busy = true;
    fetch('/api/state', { cache: 'no-store' })
      .then(function (r) { return r.json(); })
      .then(function (s) { render(s); setConn(true); })
      .catch(function () { setConn(false); })
      .finally(function () { busy = false; if (again) { again = false; load(); } });
  }

  const events = new EventSource('/api/events');
  events.onopen = function () { setConn(true); load(); };
  events.onmessage = function () { load(); };
  events.onerror = function () { setConn(false); };
  setInterval(load, 1000);   // the clocks, remaining times and countdowns move on
  load();
})();
)JS";
    return script;
}
