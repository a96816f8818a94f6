// The upload page's script. Without it the page is a plain form that posts
// one file to /upload and shows the server's answer page; with it, files
// chosen, dropped or pasted each become their own upload (a few at a time),
// each with its own row: name, preview, progress, then the processed image
// with its link and embed codes, or the reason in plain words.
//
// What the backend accepts comes from the page's "upload-rules" block, the
// one place that lists formats and limits. Files this page can already tell
// will be refused are refused here, in words, without sending them; the
// backend still checks everything it gets, and its verdict is the one that
// counts.
(() => {
  'use strict';

  const rules = JSON.parse(document.getElementById('upload-rules').textContent);
  const form = document.getElementById('upload-form');
  const input = document.getElementById('file');
  const dropText = document.getElementById('drop-text');
  const dropHint = document.getElementById('drop-hint');
  const submit = document.getElementById('submit');
  const rulesBox = document.getElementById('rules');
  const announcer = document.getElementById('announcer');
  const uploadsSection = document.getElementById('uploads-section');
  const uploadList = document.getElementById('uploads');
  const uploaderLink = document.getElementById('uploader-link');

  const idPattern = /^[A-Za-z0-9_-]{6}$/;
  // The front end's answer when it gave up waiting for the backend: the Id
  // is known, the image may still be made later (ZAVI_RESULT_TIMEOUT, 504).
  const resultTimeoutPattern = /^the result did not come in time; the image may still appear later at its link$/;
  const pasteKey = /Mac|iPhone|iPad/.test(navigator.platform || navigator.userAgent) ? '⌘V' : 'Ctrl+V';
  const copyKey = pasteKey.replace('V', 'C');
  const reducedMotion = window.matchMedia('(prefers-reduced-motion: reduce)');
  const finePointer = window.matchMedia('(any-pointer: fine)');

  let rowCount = 0;
  let activeUploads = 0;
  const waitingTurn = [];
  // Where result links point (the image host's "/i/"), learned from each
  // successful answer; until the first, links are given on this server,
  // which serves the same images.
  let publicImageBase = '';

  // ---- Words --------------------------------------------------------------

  function describeSize(bytes) {
    if (bytes < 1024) return bytes + (bytes === 1 ? ' byte' : ' bytes');
    if (bytes < 1024 * 1024) return Math.round(bytes / 1024) + ' KB';
    return (bytes / (1024 * 1024)).toFixed(1) + ' MB';
  }

  function describeCount(n) {
    if (n >= 1e6 && n % 1e6 === 0) return (n / 1e6).toLocaleString('en-US') + ' million';
    return n.toLocaleString('en-US');
  }

  function describePixels(width, height) {
    return width.toLocaleString('en-US') + ' × ' + height.toLocaleString('en-US') + ' pixels';
  }

  function describeDuration(seconds) {
    if (seconds < 60) return seconds + ' s';
    const minutes = Math.floor(seconds / 60);
    return minutes + ' min ' + String(seconds % 60).padStart(2, '0') + ' s';
  }

  function listInWords(names) {
    if (names.length < 2) return names.join('');
    return names.slice(0, -1).join(', ') + ' and ' + names[names.length - 1];
  }

  const acceptedNames = rules.formats.map((f) => f.name);
  const acceptedAdvice = 'Upload a ' + listInWords(acceptedNames).replace(/ and ([^,]*)$/, ' or $1') + ' file instead.';

  // Long names are shortened in the middle, so the start and the extension
  // stay readable; the full name stays available to assistive technology
  // and as a tooltip.
  function shortenMiddle(name, limit) {
    const chars = Array.from(name);
    if (chars.length <= limit) return name;
    const tail = Math.min(17, Math.floor(limit / 2.5));
    const head = limit - tail - 1;
    return chars.slice(0, head).join('') + '…' + chars.slice(chars.length - tail).join('');
  }

  // ---- Formats and limits -------------------------------------------------

  function showRules() {
    rulesBox.textContent = '';
    rulesBox.appendChild(el('div', { class: 'accepted' }, [
      el('span', { id: 'formats-title', class: 'accepted-title' }, 'Accepted:'),
      el('ul', { class: 'formats', 'aria-labelledby': 'formats-title' }, rules.formats.map((f) => el('li', {}, f.name))),
    ]));
    const refused = rules.refused.map((f) => f.name);
    rulesBox.appendChild(el('p', {}, rules.notes.join(' ') + ' Not accepted: ' + listInWords(refused.concat('other formats')) + '.'));
    rulesBox.appendChild(el('p', {}, 'Up to ' + describeCount(rules.maxPixels) + ' pixels per image (all frames of an animation together). ' +
      'Larger pictures are scaled down to fit within ' + describePixels(rules.maxDimension, rules.maxDimension) + '.'));
    rulesBox.hidden = false;

    const accept = [];
    rules.formats.forEach((f) => {
      f.types.forEach((t) => accept.push(t));
      f.extensions.forEach((e) => accept.push('.' + e));
    });
    input.accept = accept.join(',');
  }

  // The first bytes say what a file is, whatever its name or the type the
  // browser guessed. These are the signatures of the formats in the rules
  // (and of the refused ones, to name them).
  function sniffFormat(bytes) {
    const ascii = (from, to) => String.fromCharCode.apply(null, bytes.subarray(from, to));
    if (bytes.length >= 3 && bytes[0] === 0xff && bytes[1] === 0xd8 && bytes[2] === 0xff) return 'jpeg';
    if (bytes.length >= 8 && bytes[0] === 0x89 && ascii(1, 4) === 'PNG' && bytes[4] === 0x0d && bytes[5] === 0x0a &&
        bytes[6] === 0x1a && bytes[7] === 0x0a) return 'png';
    if (ascii(0, 6) === 'GIF87a' || ascii(0, 6) === 'GIF89a') return 'gif';
    if (ascii(0, 4) === 'RIFF' && ascii(8, 12) === 'WEBP') return 'webp';
    if (ascii(4, 8) === 'ftyp') {
      const boxSize = ((bytes[0] << 24) | (bytes[1] << 16) | (bytes[2] << 8) | bytes[3]) >>> 0;
      const brands = [ascii(8, 12)];
      for (let at = 16; at + 4 <= Math.min(boxSize, bytes.length); at += 4) brands.push(ascii(at, at + 4));
      if (brands.some((b) => b === 'avif' || b === 'avis')) return 'avif';
      if (brands.some((b) => /^(heic|heix|hevc|hevx|heim|heis|hevm|hevs|mif1|msf1)$/.test(b))) return 'heif';
    }
    if (ascii(0, 2) === 'BM') return 'bmp';
    return null;
  }

  const formatById = {};
  rules.formats.forEach((f) => { formatById[f.id] = f; });
  const refusedById = {};
  rules.refused.forEach((f) => { refusedById[f.id] = f; });
  // Formats browsers commonly show, so their size can be told here; where
  // this browser cannot show one, its size is left to the backend.
  const browserDecodes = { jpeg: true, png: true, gif: true, webp: true, avif: true };
  const mayBeAnimated = { png: 'image/png', gif: 'image/gif', webp: 'image/webp' };

  function hexBytes(bytes) {
    return Array.from(bytes.subarray(0, 8), (b) => b.toString(16).padStart(2, '0').toUpperCase()).join(' ');
  }

  function measureImage(url) {
    return new Promise((resolve) => {
      const img = new Image();
      img.onload = () => resolve({ width: img.naturalWidth, height: img.naturalHeight });
      img.onerror = () => resolve(null);
      img.src = url;
    });
  }

  // Frames of an animation count towards the pixel limit. Only browsers
  // with ImageDecoder can count them; elsewhere the backend's check alone
  // decides.
  async function countFrames(file, type) {
    if (typeof window.ImageDecoder !== 'function') return 1;
    let decoder = null;
    try {
      if (!(await ImageDecoder.isTypeSupported(type))) return 1;
      decoder = new ImageDecoder({ data: file.stream(), type });
      await decoder.tracks.ready;
      const track = decoder.tracks.selectedTrack;
      if (!track || !track.animated) return 1;
      await decoder.completed;
      return Math.max(1, track.frameCount);
    } catch (e) {
      return 1;
    } finally {
      if (decoder) decoder.close();
    }
  }

  // Looks at a file before it is sent. Answers { format, previewUrl,
  // width, height } for a file worth sending, or { refusal } with the words
  // for one that is sure to be refused.
  async function inspectFile(file) {
    const browserType = file.type || 'none';
    if (file.size === 0) {
      return { refusal: { words: 'This file is empty.', advice: 'Choose the image again; it may not have been saved completely.',
        details: ['The file has 0 bytes.'] } };
    }
    let bytes;
    try {
      bytes = new Uint8Array(await file.slice(0, 64).arrayBuffer());
    } catch (e) {
      return { refusal: { words: 'This file could not be read.',
        advice: 'It may have been moved or deleted, or it is a folder. Choose it again.',
        details: [String((e && e.name) || 'Error') + ': ' + String((e && e.message) || e)] } };
    }
    const format = sniffFormat(bytes);
    const seen = 'Type given by the browser: ' + browserType + '. First bytes: ' + hexBytes(bytes) + '.';
    if (!formatById[format]) {
      if (refusedById[format]) {
        return { refusal: { words: refusedById[format].name + ' images are not accepted.', advice: acceptedAdvice, details: [seen] } };
      }
      if (format || /^image\//.test(file.type)) {
        return { refusal: { words: 'This kind of image is not accepted.', advice: acceptedAdvice, details: [seen] } };
      }
      return { refusal: { words: 'This file is not an image.', advice: acceptedAdvice, details: [seen] } };
    }
    const found = { format };
    if (browserDecodes[format]) {
      const url = URL.createObjectURL(file);
      const size = await measureImage(url);
      if (size) {
        const frames = mayBeAnimated[format] ? await countFrames(file, mayBeAnimated[format]) : 1;
        const pixels = size.width * size.height * frames;
        if (pixels > rules.maxPixels) {
          URL.revokeObjectURL(url);
          const what = describePixels(size.width, size.height) + (frames > 1 ? ' in ' + frames + ' frames' : '');
          return { refusal: { words: 'This image is too large: ' + what + ' is more than the limit of ' +
              describeCount(rules.maxPixels) + ' pixels.',
            advice: frames > 1 ? 'Make it smaller or use fewer frames, and upload it again.' : 'Make it smaller and upload it again.',
            details: ['Counted in this browser: ' + pixels.toLocaleString('en-US') + ' pixels.'] } };
        }
        found.previewUrl = url;
        found.width = size.width;
        found.height = size.height;
      } else {
        URL.revokeObjectURL(url);
      }
    }
    return found;
  }

  // The backend's and the front end's texts, put in plain words. The texts
  // themselves stay available beneath. `format` is what this page took the
  // file for: an image in a listed format that the server calls no image
  // (or an unsupported one) is named as such.
  function explainFailure(errors, status, format) {
    const text = errors.join('\n');
    const tooLarge = /^image too large: (\d+)x(\d+) pixels exceeds (\d+)/m.exec(text);
    if (tooLarge) {
      return { words: 'This image is too large: ' + describePixels(Number(tooLarge[1]), Number(tooLarge[2])) +
          ' is more than the limit of ' + describeCount(Number(tooLarge[3])) + ' pixels.',
        advice: 'Make it smaller and upload it again.' };
    }
    const unsupported = /^unsupported image type (\S+)/m.exec(text);
    if (format && (unsupported || /^not an image: /m.test(text))) {
      return { words: 'The server did not accept this ' + format.name + ' image.', advice: 'Save it as JPEG or PNG and upload that.' };
    }
    if (/^not an image: /m.test(text)) return { words: 'This file is not an image.', advice: acceptedAdvice };
    if (unsupported) {
      const refused = rules.refused.find((f) => f.types.indexOf(unsupported[1]) >= 0);
      return { words: refused ? refused.name + ' images are not accepted.' : 'This kind of image is not accepted.', advice: acceptedAdvice };
    }
    if (/^corrupt image: /m.test(text)) {
      return { words: 'This image is damaged or incomplete, so it could not be read.',
        advice: 'Open it on your device to check it, save it again and upload the new file.' };
    }
    if (status === 502) {
      return { words: 'The image service gave an answer that could not be read.', advice: 'Please try again later.', retry: true };
    }
    if (status === 503 || /dial tcp|connection refused|connection reset|i\/o timeout|redis|NOAUTH|WRONGPASS|no such host/i.test(text)) {
      return { words: 'The image service is not available right now.', advice: 'Please try again in a minute.', retry: true };
    }
    if (status === 400 || /^(multipart|unexpected EOF|EOF$|http: |malformed MIME)/m.test(text)) {
      return { words: 'The file did not arrive complete.', advice: 'Please try again.', retry: true };
    }
    if (status === 500 || /^(open|write|create|link|copy|rename|mkdir|generate id|read) /m.test(text)) {
      return { words: 'The server could not store the image.', advice: 'Please try again later.', retry: true };
    }
    return { words: 'The image could not be processed.', advice: 'The reason the server gave is below.' };
  }

  // What a status means when the answer itself cannot be read (a proxy's
  // error page, say).
  function explainStatus(status) {
    if (status === 413) return { words: 'This file is too large for the server.', advice: 'Make it smaller and upload it again.' };
    if (status === 502 || status === 503 || status === 504) {
      return { words: 'The image service is not available right now.', advice: 'Please try again in a minute.', retry: true };
    }
    return { words: 'The server sent an answer this page cannot read.', advice: 'Please try again later.', retry: true };
  }

  // ---- The server's answer ------------------------------------------------

  // The front end answers JSON ({"id", "success", "errors"}, the public
  // link in Location) when asked for it, and otherwise, or when it does not
  // know the JSON answer, its page: "<pre>JSON</pre>" and on success a
  // paragraph linking the image. The Content-Type tells which.
  function readAnswer(request) {
    const type = (request.getResponseHeader('Content-Type') || '').toLowerCase();
    let answer = null;
    let link = '';
    if (/^application\/json/.test(type)) {
      try { answer = JSON.parse(request.responseText); } catch (e) { answer = null; }
      link = request.getResponseHeader('Location') || '';
    } else if (/^text\/html/.test(type)) {
      const doc = new DOMParser().parseFromString(request.responseText, 'text/html');
      const pre = doc.querySelector('pre');
      if (pre) {
        try { answer = JSON.parse(pre.textContent); } catch (e) { answer = null; }
      }
      const anchor = doc.querySelector('a[href]');
      link = anchor ? anchor.getAttribute('href') : '';
    }
    if (!answer || typeof answer !== 'object' || typeof answer.success !== 'boolean') {
      return { unreadable: true, status: request.status, text: request.responseText.slice(0, 500) };
    }
    const id = typeof answer.id === 'string' ? answer.id : '';
    const errors = Array.isArray(answer.errors) ? answer.errors.filter((e) => typeof e === 'string' && e !== '') : [];
    if (link) {
      try { link = new URL(link, location.href).href; } catch (e) { link = ''; }
    }
    return { id, success: answer.success, errors, link, status: request.status };
  }

  // ---- Small DOM helpers --------------------------------------------------

  function el(tag, attributes, children) {
    const node = document.createElement(tag);
    Object.keys(attributes || {}).forEach((name) => {
      const value = attributes[name];
      if (value === false || value === null || value === undefined) return;
      if (name === 'class') node.className = value;
      else if (value === true) node.setAttribute(name, '');
      else node.setAttribute(name, value);
    });
    [].concat(children === undefined ? [] : children).forEach((child) => {
      node.appendChild(typeof child === 'string' ? document.createTextNode(child) : child);
    });
    return node;
  }

  function hiddenText(text) { return el('span', { class: 'visually-hidden' }, text); }

  // Polite announcements, each its own paragraph so a quick second one does
  // not swallow the first; old ones are dropped.
  function announce(text) {
    announcer.appendChild(el('p', {}, text));
    while (announcer.childNodes.length > 4) announcer.removeChild(announcer.firstChild);
  }

  function scrollToRow(row) {
    row.scrollIntoView({ block: 'start', behavior: reducedMotion.matches ? 'auto' : 'smooth' });
  }

  // ---- Copying ------------------------------------------------------------

  // The clipboard API where the page may use it (HTTPS or localhost);
  // elsewhere the old copy command on the selected text; if that fails too,
  // the text is left selected with the key to press.
  async function copyField(field, button, what) {
    let copied = false;
    if (navigator.clipboard && typeof navigator.clipboard.writeText === 'function') {
      try {
        await navigator.clipboard.writeText(field.value);
        copied = true;
      } catch (e) {
        copied = false;
      }
    }
    if (!copied) {
      field.focus();
      field.select();
      try { copied = document.execCommand('copy'); } catch (e) { copied = false; }
      if (copied) button.focus();
    }
    const label = button.querySelector('.copy-label');
    const hint = button.parentNode.parentNode.querySelector('.copy-hint');
    clearTimeout(button.resetTimer);
    if (copied) {
      label.textContent = 'Copied';
      button.classList.add('copied');
      hint.hidden = true;
      announce(what + ' copied.');
      button.resetTimer = setTimeout(() => {
        label.textContent = 'Copy';
        button.classList.remove('copied');
      }, 2500);
    } else {
      field.focus();
      field.select();
      hint.textContent = 'Selected: press ' + copyKey + ' to copy.';
      hint.hidden = false;
      announce(what + ' selected. Press ' + copyKey + ' to copy.');
    }
  }

  function embedCodes(link, name) {
    const alt = name.replace(/\.[^.]*$/, '') || 'image';
    const htmlAlt = alt.replace(/&/g, '&amp;').replace(/"/g, '&quot;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
    const markdownAlt = alt.replace(/([\\[\]])/g, '\\$1');
    return [
      { key: 'link', label: 'Link', what: 'link', value: link },
      { key: 'markdown', label: 'Markdown', what: 'Markdown', value: '![' + markdownAlt + '](' + link + ')' },
      { key: 'html', label: 'HTML', what: 'HTML', value: '<img src="' + link.replace(/"/g, '%22') + '" alt="' + htmlAlt + '">' },
      { key: 'bbcode', label: 'BBCode', what: 'BBCode', value: '[img]' + link + '[/img]' },
    ];
  }

  function makeEmbeds(upload, link) {
    const list = el('div', { class: 'embeds' });
    embedCodes(link, upload.file.name).forEach((code) => {
      const fieldId = 'upload-' + upload.number + '-' + code.key;
      const field = el('input', { id: fieldId, class: 'embed-field', type: 'text', readonly: true, spellcheck: 'false',
        'data-embed': code.key });
      field.value = code.value;
      field.addEventListener('focus', () => field.select());
      const button = el('button', { type: 'button', class: 'copy', 'data-copy': code.key,
        'aria-describedby': upload.headingId },
        [el('span', { class: 'copy-label' }, 'Copy'), hiddenText(' ' + code.what)]);
      button.addEventListener('click', () => copyField(field, button, code.label));
      list.appendChild(el('div', { class: 'embed' }, [
        el('label', { for: fieldId }, code.label),
        el('div', { class: 'embed-row' }, [field, button]),
        el('p', { class: 'copy-hint', hidden: true }),
      ]));
    });
    return list;
  }

  // ---- One upload, one row ------------------------------------------------

  function makeRow(upload) {
    const file = upload.file;
    upload.headingId = 'upload-' + upload.number + '-name';
    upload.preview = el('img', { class: 'upload-preview', alt: '', hidden: true });
    upload.placeholder = el('span', { class: 'upload-placeholder', 'aria-hidden': 'true' }, '');
    upload.media = el('div', { class: 'upload-media' }, [upload.preview, upload.placeholder]);
    upload.heading = el('h3', { id: upload.headingId, class: 'upload-name', tabindex: '-1', title: file.name }, [
      el('span', { 'aria-hidden': 'true' }, shortenMiddle(file.name, 40)), hiddenText(file.name)]);
    upload.meta = el('p', { class: 'upload-meta' }, describeSize(file.size));
    upload.progress = el('progress', { max: '100', 'aria-labelledby': upload.headingId }, '');
    upload.progress.value = 0;
    upload.stateLine = el('p', { class: 'upload-state' }, 'Checking the file…');
    upload.cancelButton = el('button', { type: 'button', class: 'secondary upload-cancel', 'aria-describedby': upload.headingId },
      ['Cancel', hiddenText(' this upload')]);
    upload.cancelButton.addEventListener('click', () => cancelUpload(upload));
    upload.progressBox = el('div', { class: 'upload-progress' }, [upload.progress, upload.stateLine,
      el('div', { class: 'upload-actions' }, [upload.cancelButton])]);
    upload.outcome = el('div', { class: 'upload-outcome', hidden: true });
    upload.row = el('li', { class: 'upload', 'data-state': 'checking' }, [
      upload.media,
      el('div', { class: 'upload-body' }, [upload.heading, upload.meta, upload.progressBox, upload.outcome]),
    ]);
    return upload.row;
  }

  function setState(upload, state, line) {
    upload.state = state;
    upload.row.setAttribute('data-state', state);
    if (line !== undefined) upload.stateLine.textContent = line;
  }

  function showPreview(upload, url, alt) {
    upload.preview.src = url;
    upload.preview.alt = alt;
    upload.preview.hidden = false;
    upload.placeholder.hidden = true;
  }

  function showPlaceholder(upload, text) {
    upload.placeholder.textContent = text;
    upload.placeholder.hidden = false;
    upload.preview.hidden = true;
  }

  function setMeta(upload, parts) {
    upload.meta.textContent = [describeSize(upload.file.size)].concat(parts).join(' · ');
  }

  // Swaps the progress for the outcome. The keyboard stays where it was,
  // unless it was on the progress (its Cancel button): then it goes to
  // `next`, or to the row's name.
  function finishRow(upload, next) {
    const before = document.activeElement;
    const hadFocus = before && upload.progressBox.contains(before);
    upload.progressBox.hidden = true;
    upload.outcome.hidden = false;
    if (hadFocus) (next || upload.heading).focus({ preventScroll: true });
  }

  // Of what was chosen, dropped or pasted together, the first outcome is
  // scrolled into view (every outcome is announced), and so is the first
  // image that worked: when the keyboard is still where the files were
  // picked, focus moves to copying its link, the next thing to do.
  function revealFirst(upload, target) {
    const batch = upload.batch;
    if (target && !batch.focused) {
      batch.focused = true;
      batch.scrolled = true;
      scrollToRow(upload.row);
      const active = document.activeElement;
      const stayed = !active || active === document.body || active === input || active === batch.focusAtStart ||
        upload.row.contains(active);
      if (stayed) target.focus({ preventScroll: true });
    } else if (!batch.scrolled) {
      batch.scrolled = true;
      scrollToRow(upload.row);
    }
  }

  function showDone(upload, id, link, options) {
    const late = options && options.late;
    setState(upload, 'done');
    const open = el('a', { href: link, target: '_blank', rel: 'noopener' }, ['Open the image', hiddenText(' ' + upload.file.name)]);
    const size = el('span', { class: 'result-size' }, '');
    upload.outcome.textContent = '';
    upload.outcome.appendChild(el('p', { class: 'result-line' }, [
      el('strong', { class: 'result-ok' }, 'Uploaded.'), ' ', open, size]));
    upload.outcome.appendChild(makeEmbeds(upload, link));
    const copyLink = upload.outcome.querySelector('button[data-copy="link"]');
    finishRow(upload, copyLink);

    // The processed image comes from this server, so it shows even while
    // the public host does not have it yet; it takes the preview's place
    // once it has loaded.
    const image = el('img', { class: 'upload-result-image', alt: 'Uploaded image: ' + upload.file.name });
    image.onload = () => {
      upload.media.textContent = '';
      upload.media.appendChild(image);
      if (upload.previewUrl) URL.revokeObjectURL(upload.previewUrl);
      size.textContent = ' · ' + describePixels(image.naturalWidth, image.naturalHeight);
    };
    image.onerror = () => {
      upload.outcome.insertBefore(el('p', { class: 'result-note' },
        'The image was processed but cannot be shown here yet. The link should work.'), upload.outcome.childNodes[1]);
    };
    image.src = '/i/' + encodeURIComponent(id);

    announce(upload.file.name + ' is uploaded. Its link is ready to copy.');
    if (!late) revealFirst(upload, copyLink);
  }

  function appendDetails(container, lines, status) {
    const items = lines.map((line) => el('li', {}, [el('code', {}, line)]));
    const body = [el('ul', { class: 'details-lines' }, items)];
    // The page answer always comes with 200, which says nothing here.
    if (status && status !== 200) body.push(el('p', {}, 'HTTP status ' + status + '.'));
    container.appendChild(el('details', { class: 'details' }, [el('summary', {}, 'Details')].concat(body)));
  }

  function addRetry(upload) {
    const again = el('button', { type: 'button', class: 'secondary upload-retry', 'aria-describedby': upload.headingId },
      ['Try again', hiddenText(' this upload')]);
    again.addEventListener('click', () => {
      upload.outcome.textContent = '';
      upload.outcome.hidden = true;
      upload.progressBox.hidden = false;
      upload.heading.focus();
      queueUpload(upload);
    });
    upload.outcome.appendChild(el('div', { class: 'upload-actions' }, [again]));
    return again;
  }

  // A failure, in plain words first; `lines` are the system's own texts.
  function showFailure(upload, explained, lines, options) {
    const opts = options || {};
    setState(upload, opts.refusedHere ? 'refused' : 'failed');
    upload.outcome.textContent = '';
    upload.outcome.appendChild(el('p', { class: 'error-words' }, explained.words));
    upload.outcome.appendChild(el('p', { class: 'error-advice' }, explained.advice));
    const detailLines = lines.length ? lines : ['The server gave no reason.'];
    if (opts.refusedHere) detailLines.unshift('Checked in this browser; the file was not sent.');
    appendDetails(upload.outcome, detailLines, opts.status);
    const again = explained.retry ? addRetry(upload) : null;
    finishRow(upload, again);
    if (!upload.previewUrl) {
      showPlaceholder(upload, '!');
      upload.placeholder.classList.add('failed');
    }
    announce(upload.file.name + ' was not uploaded: ' + explained.words);
    revealFirst(upload, null);
  }

  // The front end stopped waiting; the backend may still make the image,
  // at the link given here. The row checks now and then and turns into the
  // result when the image is there.
  function showLater(upload, id, errors, status) {
    const link = (publicImageBase || location.origin + '/i/') + id;
    setState(upload, 'later');
    upload.outcome.textContent = '';
    upload.outcome.appendChild(el('p', { class: 'error-words' }, 'The image was not ready in time.'));
    upload.outcome.appendChild(el('p', { class: 'error-advice' },
      'It may still appear later at the link below; this page checks again every ' + rules.recheckEverySeconds + ' seconds.'));
    upload.outcome.appendChild(makeEmbeds(upload, link));
    appendDetails(upload.outcome, errors.length ? errors : ['The server gave no reason.'], status);
    finishRow(upload, upload.outcome.querySelector('button[data-copy="link"]'));
    announce(upload.file.name + ' was not ready in time. It may still appear later; its link is shown.');
    revealFirst(upload, null);

    const until = Date.now() + rules.recheckForMinutes * 60 * 1000;
    const recheck = async () => {
      if (upload.state !== 'later') return;
      try {
        const response = await fetch('/i/' + encodeURIComponent(id), { method: 'HEAD', cache: 'no-store' });
        if (response.ok) {
          showDone(upload, id, link, { late: true });
          return;
        }
      } catch (e) {
        // Not reachable now; the next check may be.
      }
      if (Date.now() < until) upload.recheckTimer = setTimeout(recheck, rules.recheckEverySeconds * 1000);
    };
    upload.recheckTimer = setTimeout(recheck, rules.recheckEverySeconds * 1000);
  }

  function showCancelled(upload) {
    setState(upload, 'cancelled');
    upload.outcome.textContent = '';
    const sent = upload.sentAt !== undefined;
    upload.outcome.appendChild(el('p', { class: 'note-words' }, 'Cancelled.'));
    upload.outcome.appendChild(el('p', { class: 'error-advice' }, sent
      ? 'The file had already been sent, so the image may still be made, but this page will not learn its link.'
      : 'The file was not sent completely, so nothing was stored.'));
    const again = addRetry(upload);
    finishRow(upload, again);
    announce('The upload of ' + upload.file.name + ' was cancelled.');
  }

  function cancelUpload(upload) {
    if (upload.request) {
      upload.request.abort();
      return;
    }
    const at = waitingTurn.indexOf(upload);
    if (at >= 0) waitingTurn.splice(at, 1);
    showCancelled(upload);
  }

  // ---- Sending ------------------------------------------------------------

  let ticker = null;
  function tick() {
    const now = Date.now();
    let waiting = 0;
    document.querySelectorAll('.upload[data-state="waiting"], .upload[data-state="slow"]').forEach((row) => {
      const upload = row.upload;
      waiting += 1;
      const seconds = Math.floor((now - upload.sentAt) / 1000);
      if (seconds >= rules.slowAfterSeconds) {
        if (upload.state !== 'slow') announce(upload.file.name + ' is taking longer than usual.');
        setState(upload, 'slow', '');
        upload.stateLine.appendChild(el('strong', {}, 'Still being processed after ' + describeDuration(seconds) + '.'));
        upload.stateLine.appendChild(document.createTextNode(' This is taking longer than usual: the image may still appear later, ' +
          'and its link will show here as soon as the server answers. You can also cancel.'));
      } else {
        upload.stateLine.textContent = 'Sent. Being processed… ' + describeDuration(seconds);
      }
    });
    if (!waiting) {
      clearInterval(ticker);
      ticker = null;
    }
  }

  function startTicker() {
    if (!ticker) ticker = setInterval(tick, 1000);
  }

  function pump() {
    while (activeUploads < rules.parallelUploads && waitingTurn.length) sendUpload(waitingTurn.shift());
  }

  function queueUpload(upload) {
    delete upload.sentAt;
    upload.progress.value = 0;
    setState(upload, 'queued', 'Waiting for its turn…');
    waitingTurn.push(upload);
    pump();
  }

  function sendUpload(upload) {
    activeUploads += 1;
    const request = new XMLHttpRequest();
    upload.request = request;
    setState(upload, 'uploading', 'Uploading… 0 %');
    request.open('POST', form.action);
    request.setRequestHeader('Accept', 'application/json');
    request.upload.onprogress = (event) => {
      if (!event.lengthComputable) return;
      const percent = Math.floor((event.loaded / event.total) * 100);
      upload.progress.value = percent;
      if (upload.state === 'uploading') upload.stateLine.textContent = 'Uploading… ' + percent + ' %';
    };
    request.upload.onload = () => {
      upload.progress.value = 100;
      upload.sentAt = Date.now();
      setState(upload, 'waiting', 'Sent. Being processed… 0 s');
      startTicker();
    };
    request.onload = () => {
      const answer = readAnswer(request);
      if (answer.unreadable) {
        showFailure(upload, explainStatus(answer.status), [answer.text || '(empty answer)'], { status: answer.status });
      } else if (answer.success && idPattern.test(answer.id)) {
        const link = answer.link || location.origin + '/i/' + answer.id;
        if (link.endsWith('/i/' + answer.id)) publicImageBase = link.slice(0, link.length - answer.id.length);
        showDone(upload, answer.id, link);
      } else if (!answer.success && idPattern.test(answer.id) && answer.errors.some((e) => resultTimeoutPattern.test(e))) {
        showLater(upload, answer.id, answer.errors, answer.status);
      } else {
        showFailure(upload, explainFailure(answer.errors, answer.status, upload.format), answer.errors, { status: answer.status });
      }
    };
    request.onerror = () => {
      showFailure(upload, { words: 'The server could not be reached.', advice: 'Check your connection and try again.', retry: true },
        ['The request failed before an answer came (network error).']);
    };
    request.onabort = () => showCancelled(upload);
    request.onloadend = () => {
      upload.request = null;
      activeUploads -= 1;
      pump();
    };
    const data = new FormData();
    data.append('file', upload.file, upload.file.name);
    request.send(data);
  }

  async function prepareUpload(upload) {
    const found = await inspectFile(upload.file);
    if (upload.state === 'cancelled') {
      if (found.previewUrl) URL.revokeObjectURL(found.previewUrl);
      return;
    }
    if (found.refusal) {
      showFailure(upload, found.refusal, found.refusal.details, { refusedHere: true });
      return;
    }
    const format = formatById[found.format];
    upload.format = format;
    const parts = [format.name];
    if (found.width) parts.push(describePixels(found.width, found.height));
    setMeta(upload, parts);
    if (found.previewUrl) {
      upload.previewUrl = found.previewUrl;
      showPreview(upload, found.previewUrl, '');
    } else {
      showPlaceholder(upload, format.name.split('/')[0]);
    }
    queueUpload(upload);
  }

  function addFiles(files) {
    if (!files.length) return;
    const batch = { revealed: false, focusAtStart: document.activeElement };
    uploadsSection.hidden = false;
    const rows = [];
    files.forEach((file) => {
      rowCount += 1;
      const upload = { file, batch, number: rowCount, state: 'checking' };
      const row = makeRow(upload);
      row.upload = upload;
      rows.push(upload);
      uploadList.appendChild(row);
    });
    announce(files.length === 1 ? 'Uploading ' + files[0].name + '.' : 'Uploading ' + files.length + ' images.');
    rows.forEach((upload) => prepareUpload(upload));
  }

  // ---- Where files come from: the chooser, a drop, the clipboard ----------

  function filesFromTransfer(transfer) {
    if (!transfer) return [];
    return Array.from(transfer.files || []);
  }

  function isEditable(target) {
    return target && (target.isContentEditable ||
      (/^(INPUT|TEXTAREA)$/.test(target.tagName) && !target.readOnly && target.type !== 'file'));
  }

  // A pasted screenshot has no name of its own; it gets one from the time.
  function namePasted(file, index) {
    const now = new Date();
    const pad = (n) => String(n).padStart(2, '0');
    const stamp = now.getFullYear() + '-' + pad(now.getMonth() + 1) + '-' + pad(now.getDate()) + ' ' +
      pad(now.getHours()) + '.' + pad(now.getMinutes()) + '.' + pad(now.getSeconds());
    const extension = (/^image\/([a-z0-9.+-]+)$/.exec(file.type) || [])[1];
    const name = 'Pasted image ' + stamp + (index ? ' (' + (index + 1) + ')' : '') +
      (extension ? '.' + extension.replace('jpeg', 'jpg').replace('svg+xml', 'svg') : '');
    return new File([file], name, { type: file.type, lastModified: file.lastModified });
  }

  function setUpSources() {
    input.multiple = true;
    input.required = false;
    submit.hidden = true;
    dropText.textContent = 'Choose images';

    input.addEventListener('change', () => {
      const files = Array.from(input.files || []);
      input.value = '';
      addFiles(files);
    });
    form.addEventListener('submit', (event) => event.preventDefault());

    // Dropping works anywhere on the page; the drop zone lights up.
    let dragDepth = 0;
    const carriesFiles = (event) => event.dataTransfer && Array.from(event.dataTransfer.types || []).indexOf('Files') >= 0;
    document.addEventListener('dragenter', (event) => {
      if (!carriesFiles(event)) return;
      dragDepth += 1;
      document.body.classList.add('dragging');
    });
    document.addEventListener('dragleave', (event) => {
      if (!carriesFiles(event)) return;
      dragDepth = Math.max(0, dragDepth - 1);
      if (!dragDepth) document.body.classList.remove('dragging');
    });
    document.addEventListener('dragover', (event) => {
      if (!carriesFiles(event)) return;
      event.preventDefault();
      event.dataTransfer.dropEffect = 'copy';
    });
    document.addEventListener('drop', (event) => {
      dragDepth = 0;
      document.body.classList.remove('dragging');
      if (!carriesFiles(event)) return;
      event.preventDefault();
      addFiles(filesFromTransfer(event.dataTransfer));
    });

    document.addEventListener('paste', (event) => {
      const files = filesFromTransfer(event.clipboardData);
      if (!files.length) {
        if (!isEditable(event.target)) announce('The clipboard holds no image to upload.');
        return;
      }
      event.preventDefault();
      addFiles(files.map(namePasted));
    });

    // Dropping and pasting are offered only where a mouse or a touchpad
    // (and so, most likely, a keyboard) is at hand; touch-only devices
    // see the chooser alone.
    const showHints = () => {
      dropHint.textContent = 'or drop them here, or paste with ' + pasteKey;
      dropHint.hidden = !finePointer.matches;
    };
    showHints();
    if (finePointer.addEventListener) finePointer.addEventListener('change', showHints);
  }

  // ---- The screenshot tools' uploader file --------------------------------

  // The file in the static folder names a placeholder host; the copy
  // offered here names this server, so it works as downloaded.
  async function offerUploaderFile() {
    try {
      const response = await fetch(uploaderLink.getAttribute('href'), { cache: 'no-cache' });
      if (!response.ok) return;
      const config = await response.json();
      config.Name = location.host;
      config.RequestURL = location.origin + '/upload';
      config.URL = location.origin + '/i/{json:id}';
      const blob = new Blob([JSON.stringify(config, null, 2) + '\n'], { type: 'application/json' });
      uploaderLink.href = URL.createObjectURL(blob);
      uploaderLink.download = location.hostname + '.sxcu';
    } catch (e) {
      // The static file stays on offer.
    }
  }

  showRules();
  setUpSources();
  offerUploaderFile();
})();
