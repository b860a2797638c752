// The export button (#export-btn): every record of the account as one JSON file, downloaded in a
// browser and written to the data folder in Engram's window.
import { exportRecords } from './api.js';
import { hasBridge, shareExport } from './bridge.js';
import { $, el } from './dom.js';
import { notify, showError } from './notice.js';

$('export-btn').addEventListener('click', async () => {
  const button = $('export-btn');
  button.disabled = true;
  try {
    const text = await exportRecords();
    const data = JSON.parse(text);
    const day = new Date().toISOString().slice(0, 10);
    const name = `engram-export-${day}.json`;
    const counted = `${data.count} record${data.count === 1 ? '' : 's'}`;
    if (hasBridge()) {
      // In Engram's window the export becomes a file in the data folder, shown in the file manager.
      const answer = await shareExport(name, text);
      if (!answer || !answer.ok) throw new Error((answer && answer.error) || 'The export could not be saved.');
      notify(`Exported ${counted} to ${answer.path}.`);
      return;
    }
    const blob = new Blob([text], { type: 'application/json' });
    const url = URL.createObjectURL(blob);
    const a = el('a', { href: url, download: name });
    document.body.append(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 30000);
    notify(`Exported ${counted}.`);
  } catch (err) {
    showError(err);
  } finally {
    button.disabled = false;
  }
});
