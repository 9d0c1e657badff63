// The recorder widget's page: polls the application for the view, draws it, and sends the
// user's choices back as commands.
(function () {
  "use strict";

  // Time comes from one facade; a script that runs before this one may put its own in place.
  const time = window.QUARN_WIDGET_TIME || {
    now: () => Date.now(),
    setTimeout: (fn, ms) => window.setTimeout(fn, ms),
    clearTimeout: (id) => window.clearTimeout(id),
    requestAnimationFrame: (fn) => window.requestAnimationFrame(fn),
  };

  const strings = window.QUARN_WIDGET_STRINGS || {};
  document.documentElement.lang = window.QUARN_WIDGET_LOCALE || "en";

  function invoke(cmd, args) {
    const desktop = window.quarnDesktop;
    if (!desktop || typeof desktop.invoke !== "function") {
      return Promise.reject(new Error("IPC unavailable"));
    }
    try {
      return Promise.resolve(desktop.invoke(cmd, args || {}));
    } catch (e) {
      return Promise.reject(e);
    }
  }

  function text(key, values) {
    const template = strings[key] === undefined ? "" : String(strings[key]);
    return template.replace(/\{([A-Za-z0-9_]+)\}/g, (whole, name) =>
      values && values[name] !== undefined && values[name] !== null ? String(values[name]) : whole);
  }

  function two(n) {
    return n < 10 ? "0" + n : String(n);
  }

  function elapsedText(ms) {
    const total = Math.max(0, Math.floor(ms / 1000));
    const hours = Math.floor(total / 3600);
    const minutes = Math.floor((total % 3600) / 60);
    const seconds = total % 60;
    return hours >= 1 ? hours + ":" + two(minutes) + ":" + two(seconds) : two(minutes) + ":" + two(seconds);
  }

  function countdownSeconds(ms) {
    return Math.max(0, Math.ceil((ms || 0) / 1000));
  }

  const ERROR_KEYS = {
    not_ready: "notReady",
    microphone: "errorMicrophone",
    screen: "errorScreen",
    busy: "errorBusy",
    failed: "errorFailed",
  };

  const root = document.getElementById("root");
  let view = null;
  let lastKey = null;
  let pending = false;
  let copiedUntil = 0;
  let lastSize = null;
  let timer = null;
  let polling = false;
  let pollAgain = false;
  let pushes = 0;

  // One command at a time; errors are left to the next poll to show.
  function run(cmd, args, followUp) {
    if (pending) return;
    pending = true;
    invoke(cmd, args)
      .then((value) => {
        if (followUp) followUp(value);
      })
      .catch(() => {})
      .then(() => {
        pending = false;
        poll();
      });
  }

  function el(tag, className, content) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (content !== undefined) node.textContent = content;
    return node;
  }

  function button(label, className, cmd, args, followUp) {
    const b = el("button", className, label);
    b.type = "button";
    b.addEventListener("click", () => run(cmd, args, followUp));
    return b;
  }

  function iconButton(symbol, labelKey, cmd, args) {
    const b = button(symbol, "icon", cmd, args);
    b.title = text(labelKey);
    b.setAttribute("aria-label", text(labelKey));
    return b;
  }

  function copying() {
    return time.now() < copiedUntil;
  }

  function copyLink() {
    return button(copying() ? text("copied") : text("copyNotice"), "link copy",
      "recorder_widget_copy_notice", {}, () => {
        copiedUntil = time.now() + 2000;
        lastKey = null;  // the poll that follows draws "copied"
      });
  }

  function noticeBox() {
    const box = el("div", "notice");
    box.appendChild(el("div", "", text("notice")));
    box.appendChild(copyLink());
    return box;
  }

  function startRow(v) {
    const row = el("div", "row");
    const start = button(v.starting ? text("starting") : text("start"), "primary start",
      "recorder_widget_start", {});
    start.disabled = !v.canStart;
    row.appendChild(start);
    return row;
  }

  function errorBlock(v) {
    const key = ERROR_KEYS[v.error];
    const block = el("div", "error-block");
    block.appendChild(el("div", "error", key ? text(key) : ""));
    if (v.error === "not_ready") {
      block.appendChild(button(text("openQuarn"), "", "recorder_widget_open_quarn", {}));
    }
    return block;
  }

  function titleRow(title, withClose) {
    const row = el("div", "row spread");
    row.appendChild(el("div", "title", title));
    if (withClose) row.appendChild(iconButton("\u00d7", "close", "recorder_widget_close", {}));
    return row;
  }

  function drawPrompt(v) {
    root.appendChild(titleRow(text("detected", { app: v.app }), false));
    root.appendChild(noticeBox());
    const row = startRow(v);
    row.appendChild(button(text("notNow"), "link", "recorder_widget_dismiss", {}));
    row.appendChild(button(text("never", { app: v.app }), "link", "recorder_widget_mute", {}));
    root.appendChild(row);
    if (v.error) root.appendChild(errorBlock(v));
  }

  function drawReady(v) {
    root.appendChild(titleRow(text("readyTitle"), true));
    root.appendChild(noticeBox());
    root.appendChild(startRow(v));
    if (v.error) {
      root.appendChild(errorBlock(v));
    } else if (v.canStart) {
      root.appendChild(el("div", "muted hint", text("startHint")));
    }
    const start = root.querySelector("button.start");
    if (start && !start.disabled) start.focus();
  }

  function dot(v) {
    return el("span", v.mode === "paused" ? "dot paused" : "dot live");
  }

  function drawRecording(v) {
    if (v.collapsed) {
      root.classList.add("capsule");
      root.appendChild(dot(v));
      root.appendChild(el("span", "timer", elapsedText(v.elapsedMs)));
      root.appendChild(iconButton("\u25be", "expand", "recorder_widget_collapse", { collapsed: false }));
      return;
    }
    const head = el("div", "row");
    head.appendChild(dot(v));
    head.appendChild(el("div", "title", v.mode === "paused" ? text("paused") : text("recording")));
    head.appendChild(el("span", "timer", elapsedText(v.elapsedMs)));
    head.appendChild(iconButton("\u25b4", "collapse", "recorder_widget_collapse", { collapsed: true }));
    root.appendChild(head);
    const actions = el("div", "row");
    actions.appendChild(button(v.mode === "paused" ? text("resume") : text("pause"), "",
      "recorder_widget_pause", {}));
    actions.appendChild(button(text("stop"), "primary", "recorder_widget_stop", {}));
    root.appendChild(actions);
    const foot = el("div", "row spread");
    foot.appendChild(copyLink());
    if (v.shortcut) foot.appendChild(el("span", "muted hint", text("stopHint")));
    root.appendChild(foot);
  }

  function drawEnding(v) {
    root.appendChild(titleRow(text("endedTitle", { app: v.app }), false));
    root.appendChild(el("div", "muted countdown",
      text("endedCountdown", { seconds: countdownSeconds(v.countdownMs) })));
    const row = el("div", "row");
    row.appendChild(button(text("stop"), "primary", "recorder_widget_stop", {}));
    row.appendChild(button(text("keepRecording"), "", "recorder_widget_keep", {}));
    root.appendChild(row);
  }

  function drawStopped(v) {
    root.appendChild(titleRow(v.attention ? text("needsAttention") : text("stoppedTitle"), true));
    root.appendChild(el("div", "muted", text("stoppedBody")));
    const row = el("div", "row");
    row.appendChild(button(text("openToSave"), "primary", "recorder_widget_open_quarn", {}));
    root.appendChild(row);
  }

  function drawingKey(v) {
    return JSON.stringify([v.mode, v.app, v.canStart, v.starting, v.error, v.collapsed,
      v.attention, v.shortcut, copying()]);
  }

  function draw(v) {
    const key = drawingKey(v);
    if (key === lastKey) {
      // Only the running figures change: update them in place.
      root.querySelectorAll(".timer").forEach((node) => {
        node.textContent = elapsedText(v.elapsedMs);
      });
      root.querySelectorAll(".countdown").forEach((node) => {
        node.textContent = text("endedCountdown", { seconds: countdownSeconds(v.countdownMs) });
      });
      return;
    }
    lastKey = key;
    root.textContent = "";
    root.classList.remove("capsule");
    const mode = typeof v.mode === "string" ? v.mode : "hidden";
    root.dataset.mode = mode;
    if (mode === "prompt") drawPrompt(v);
    else if (mode === "ready") drawReady(v);
    else if (mode === "recording" || mode === "paused") drawRecording(v);
    else if (mode === "ending") drawEnding(v);
    else if (mode === "stopped") drawStopped(v);
    time.requestAnimationFrame(fit);
  }

  function fit() {
    if (!view || view.mode === "hidden") return;
    const box = root.getBoundingClientRect();
    const width = Math.ceil(box.width);
    const height = Math.ceil(box.height);
    if (width === 0 || height === 0) return;
    if (lastSize && lastSize[0] === width && lastSize[1] === height) return;
    lastSize = [width, height];
    invoke("recorder_widget_fit", { width: width, height: height }).catch(() => {
      lastSize = null;
    });
  }

  function apply(v) {
    view = v;
    draw(v);
  }

  function schedule() {
    if (timer !== null) time.clearTimeout(timer);
    const slow = !view || view.mode === "hidden";
    timer = time.setTimeout(poll, slow ? 1000 : 500);
  }

  function poll() {
    if (polling) {
      pollAgain = true;
      return;
    }
    polling = true;
    if (timer !== null) {
      time.clearTimeout(timer);
      timer = null;
    }
    const seen = pushes;
    invoke("recorder_widget_state", {})
      .then((answer) => {
        const v = typeof answer === "string" ? JSON.parse(answer) : answer;
        if (pushes === seen && v && typeof v === "object" && typeof v.mode === "string") apply(v);
      })
      .catch(() => {})
      .then(() => {
        polling = false;
        if (pollAgain) {
          pollAgain = false;
          poll();
        } else {
          schedule();
        }
      });
  }

  window.__quarnWidgetApply = function (v) {
    if (!v || typeof v !== "object" || typeof v.mode !== "string") return;
    pushes += 1;
    apply(v);
    if (!polling) schedule();
  };

  root.addEventListener("mousedown", (event) => {
    if (event.button !== 0 || event.target.closest("button")) return;
    invoke("recorder_widget_drag", {}).catch(() => {});
  });

  document.addEventListener("keydown", (event) => {
    if (!view) return;
    const focusedButton = document.activeElement && document.activeElement.tagName === "BUTTON";
    if (event.key === "Enter" && view.mode === "ready" && !focusedButton) {
      const start = root.querySelector("button.start");
      if (start && !start.disabled) start.click();
    } else if (event.key === "Escape" && (view.mode === "ready" || view.mode === "stopped")) {
      run("recorder_widget_close", {});
    }
  });

  poll();
})();
