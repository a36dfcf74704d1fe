// The live view: one picture of the fleet from the server at each change, drawn whole. Every text
// that came from a station, a box or a record is set as text, never as markup.
'use strict';

const countWords = [
  ['upgraded', 'upgraded'], ['current', 'already current'], ['refused', 'refused'],
  ['failed', 'failed'], ['interrupted', 'interrupted'],
];

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined && text !== null) node.textContent = String(text);
  return node;
}

function countsText(counts) {
  return countWords.map(([key, word]) => `${counts[key] || 0} ${word}`).join(', ');
}

function boxText(box) {
  const parts = [box.model, box.software && `software ${box.software}`,
    box.hardware && `hardware ${box.hardware}`, box.oui && `OUI ${box.oui}`];
  return parts.filter(Boolean).join(' · ');
}

function outcomeWord(outcome, current) {
  return outcome === 'refused' && current ? 'already current' : outcome;
}

function bar(kind, percent) {
  const outer = element('div', `bar ${kind}`);
  outer.title = `${kind} ${percent}%`;
  const inner = element('span');
  inner.style.width = `${Math.max(0, Math.min(100, percent))}%`;
  outer.append(inner);
  return outer;
}

function portItem(port) {
  const item = element('li', 'port');
  item.dataset.port = port.port;
  if (port.check) item.classList.add('check');
  const head = element('div');
  head.append(element('span', 'name', port.port));
  head.append(element('span', 'stage', port.present ? (port.stage || 'idle') : 'unplugged'));
  if (port.check) {
    head.append(element('span', 'flag', `check the cable (${port.failuresInRow} failures in a row)`));
  }
  item.append(head);
  const box = boxText(port.box || {});
  if (box) item.append(element('p', 'box', box));
  if (port.download || port.flash) {
    const bars = element('div', 'bars');
    bars.append(bar('download', port.download), bar('flash', port.flash));
    bars.append(element('span', 'percent', `${port.download}% · ${port.flash}%`));
    item.append(bars);
  }
  if (port.outcome) {
    const last = element('p', 'last');
    last.append('last box: ', element('span', `outcome-${port.outcome.split(' ')[0]}`, port.outcome));
    if (port.detail) last.append(` — ${port.detail}`);
    item.append(last);
  }
  if (port.problem) item.append(element('p', 'problem', port.problem));
  return item;
}

function stationCard(station) {
  const card = element('article', 'station');
  card.dataset.station = station.name;
  card.dataset.instance = station.instance;
  const title = element('h2');
  title.append(element('span', 'name', station.name));
  if (station.offline) {
    card.classList.add('offline');
    title.append(element('span', 'badge offline', 'offline'));
  } else if (station.stopped) {
    card.classList.add('stopped');
    title.append(element('span', 'badge stopped', 'stopped'));
  }
  if (station.namesake) {
    title.append(element('span', 'badge namesake', 'another station has this name'));
  }
  card.append(title);
  if (station.host) card.append(element('p', 'host', `on ${station.host}`));
  card.append(element('p', 'counts',
    `Today: ${countsText(station.today || {})} · ${station.perHour} boxes in the last hour`));
  if (station.lastSeen) card.append(element('p', 'seen', `last heard from at ${station.lastSeen}`));
  const ports = element('ul', 'ports');
  for (const port of station.ports || []) ports.append(portItem(port));
  card.append(ports);
  return card;
}

function recordRow(record) {
  const row = element('tr');
  row.append(element('td', null, record.end));
  row.append(element('td', null, record.station));
  row.append(element('td', null, record.port));
  row.append(element('td', `outcome-${(record.outcome || '').split(' ')[0]}`,
    outcomeWord(record.outcome, record.current)));
  row.append(element('td', 'model', record.model));
  row.append(element('td', null, record.software));
  row.append(element('td', null, record.detail));
  return row;
}

function draw(picture) {
  const link = document.getElementById('link');
  const notice = document.getElementById('notice');
  if (picture.database !== 'ok') {
    link.textContent = 'the database cannot be read now';
    link.className = 'link lost';
  } else {
    link.textContent = 'live';
    link.className = 'link live';
  }
  document.getElementById('today').textContent = picture.timeZone
    ? `Today is ${picture.today}, in the server's time zone (${picture.timeZone})` : '';
  const namesakes = (picture.stations || []).filter((s) => s.namesake).map((s) => s.name);
  if (picture.waiting && picture.database === 'ok') {
    notice.textContent = 'Waiting for the first station to create its tables.';
    notice.hidden = false;
  } else if (namesakes.length) {
    notice.textContent = `More than one running station is named ${[...new Set(namesakes)].join(', ')}: give each its own --station-name.`;
    notice.hidden = false;
  } else {
    notice.hidden = true;
  }
  const stations = document.getElementById('stations');
  stations.replaceChildren(...(picture.stations || []).map(stationCard));
  document.getElementById('empty').hidden = (picture.stations || []).length > 0;
  document.querySelector('#records tbody').replaceChildren(...(picture.records || []).map(recordRow));
  document.body.dataset.pictures = String(Number(document.body.dataset.pictures || 0) + 1);
}

const stream = new EventSource('events');
stream.addEventListener('picture', (event) => draw(JSON.parse(event.data)));
stream.addEventListener('error', () => {
  const link = document.getElementById('link');
  link.textContent = 'reconnecting to the server…';
  link.className = 'link lost';
});
