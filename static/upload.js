// Upload with a progress bar, then show the outcome in place. Without this
// script the form still posts to /upload and the browser shows the answer.
(function () {
  'use strict';
  var form = document.getElementById('upload-form');
  var input = document.getElementById('file');
  var zone = document.getElementById('drop-zone');
  var preview = document.getElementById('preview');
  var dropText = document.getElementById('drop-text');
  var submit = document.getElementById('submit');
  var progressBox = document.getElementById('progress-box');
  var progress = document.getElementById('progress');
  var status = document.getElementById('status');
  var result = document.getElementById('result');
  var resultImage = document.getElementById('result-image');
  var resultLink = document.getElementById('result-link');
  var failure = document.getElementById('failure');
  var failureList = document.getElementById('failure-list');
  var previewUrl = null;

  function say(text) { status.textContent = text; }

  function describeSize(bytes) {
    if (bytes < 1024) return bytes + (bytes === 1 ? ' byte' : ' bytes');
    if (bytes < 1024 * 1024) return Math.round(bytes / 1024) + ' KB';
    return (bytes / (1024 * 1024)).toFixed(1) + ' MB';
  }

  function showChosen() {
    var file = input.files && input.files[0];
    if (previewUrl) URL.revokeObjectURL(previewUrl);
    previewUrl = null;
    if (!file) {
      preview.hidden = true;
      dropText.innerHTML = '<strong>Choose an image</strong> or drop it here';
      return;
    }
    if (/^image\//.test(file.type)) {
      previewUrl = URL.createObjectURL(file);
      preview.src = previewUrl;
      preview.alt = 'Preview of ' + file.name;
      preview.hidden = false;
    } else {
      preview.hidden = true;
    }
    dropText.textContent = file.name + ' (' + describeSize(file.size) + '). Choose another or drop it here.';
    say('');
  }

  function showFailure(reasons) {
    failureList.textContent = '';
    reasons.forEach(function (reason) {
      var item = document.createElement('li');
      item.textContent = reason;
      failureList.appendChild(item);
    });
    failure.hidden = false;
    say('The upload did not work.');
  }

  // The answer page is "<pre>JSON</pre>" and, on success, a paragraph with
  // the public link.
  function readAnswer(text) {
    var doc = new DOMParser().parseFromString(text, 'text/html');
    var pre = doc.querySelector('pre');
    if (!pre) return null;
    var answer;
    try { answer = JSON.parse(pre.textContent); } catch (e) { return null; }
    var link = doc.querySelector('a[href]');
    answer.link = link ? link.getAttribute('href') : '';
    return answer;
  }

  function showAnswer(answer) {
    if (!answer.success) {
      var errors = answer.errors && answer.errors.length ? answer.errors : ['The server gave no reason.'];
      showFailure(errors.map(function (e) { return 'Reason given: ' + e; }));
      return;
    }
    // The link points at the public image host; the image itself is loaded
    // from this server so it shows even before that host has it.
    resultImage.src = '/i/' + encodeURIComponent(answer.id);
    resultImage.onerror = function () { say('The image was processed but could not be loaded here. Try the link.'); };
    resultLink.href = answer.link || ('/i/' + encodeURIComponent(answer.id));
    resultLink.textContent = answer.link || ('/i/' + answer.id);
    result.hidden = false;
    say('Upload complete.');
  }

  input.addEventListener('change', showChosen);

  ['dragenter', 'dragover'].forEach(function (name) {
    zone.addEventListener(name, function (event) {
      event.preventDefault();
      zone.classList.add('dragging');
    });
  });
  ['dragleave', 'drop'].forEach(function (name) {
    zone.addEventListener(name, function () { zone.classList.remove('dragging'); });
  });
  zone.addEventListener('drop', function (event) {
    event.preventDefault();
    if (event.dataTransfer && event.dataTransfer.files.length) {
      input.files = event.dataTransfer.files;
      showChosen();
    }
  });

  form.addEventListener('submit', function (event) {
    event.preventDefault();
    var file = input.files && input.files[0];
    if (!file) {
      say('Choose an image first.');
      input.focus();
      return;
    }
    var data = new FormData();
    data.append('file', file, file.name);
    var request = new XMLHttpRequest();
    request.open('POST', form.action);
    request.upload.onprogress = function (e) {
      if (e.lengthComputable) {
        progress.value = Math.round((e.loaded / e.total) * 100);
        progress.textContent = progress.value + '%';
      }
    };
    request.upload.onload = function () {
      progress.value = 100;
      say('Uploaded. Waiting for the image to be processed…');
    };
    request.onload = function () {
      finish();
      if (request.status !== 200) {
        showFailure(['The server answered with status ' + request.status + '.']);
        return;
      }
      var answer = readAnswer(request.responseText);
      if (!answer) {
        showFailure(['The server sent an answer this page cannot read.']);
        return;
      }
      showAnswer(answer);
    };
    request.onerror = function () {
      finish();
      showFailure(['The server could not be reached. Check the connection and try again.']);
    };
    result.hidden = true;
    failure.hidden = true;
    progress.value = 0;
    progressBox.hidden = false;
    submit.disabled = true;
    say('Uploading ' + file.name + '…');
    request.send(data);
  });

  function finish() {
    submit.disabled = false;
    progressBox.hidden = true;
  }
})();
