import { describe, expect, it } from "vitest";
import { SHELL_TEXTS, TEXTS, TEXT_KEYS, textLang, tr } from "../src/core/texts";

describe("text table", () => {
  it("holds the same 233 keys in the same order in both languages, none empty", () => {
    expect(TEXT_KEYS).toHaveLength(233);
    expect(new Set(TEXT_KEYS).size).toBe(233);
    for (const lang of ["ru", "en"] as const) {
      expect(Object.keys(TEXTS[lang])).toEqual([...TEXT_KEYS]);
      for (const key of TEXT_KEYS) expect(TEXTS[lang][key].trim(), `${lang} ${key}`).not.toBe("");
    }
    expect(TEXT_KEYS.slice(0, 3)).toEqual(["dashboard", "servers", "subscriptions"]);
    expect(TEXT_KEYS.at(-1)).toBe("urlSchemesRoutingNote");
  });

  it.each([
    ["statusProtected", "ПОДКЛЮЧЕНО", "CONNECTED"],
    ["connectingHint", "Подключаемся… нажмите, чтобы отменить", "Connecting… tap to cancel"],
    ["autoBest", "Авто · быстрейший", "Auto · fastest"],
    ["noLocation", "Сервер не выбран", "No server selected"],
    ["resetDone", "Настройки сброшены", "Settings reset"],
    ["updateAvailable", "Доступно обновление", "Update available"],
    ["updateNow", "Обновить", "Update"],
    ["updateInstalling", "Установка, перезапуск…", "Installing, restarting…"],
    ["updateFailed", "Не удалось обновить", "Update failed"],
    [
      "ksBannerText",
      "Соединение потеряно — весь трафик заблокирован. Подключитесь заново.",
      "Connection lost — all traffic is blocked. Reconnect to restore.",
    ],
    ["days", "дн.", "d"],
    ["english", "English", "English"],
    [
      "modeTunHint",
      "Системный VPN — через тоннель идут ВСЕ приложения, и можно выбрать какие именно. При подключении спросит пароль администратора (macOS/Windows). Ловит и игры/приложения, игнорирующие прокси.",
      "System-wide VPN — ALL apps go through the tunnel, and you can pick which ones. Asks for an admin password on connect (macOS/Windows). Also catches games/apps that ignore proxies.",
    ],
    ["appsLabel", "Приложения", "Apps"],
    ["clearAll", "Сбросить", "Clear"],
    ["searchApp", "Поиск приложения…", "Search app…"],
    ["appsLoading", "Загрузка списка приложений…", "Loading app list…"],
    ["catAbout", "О прил.", "About"],
    ["autoUpdateEvery", "Интервал от провайдера", "Interval from provider"],
    ["autoUpdateHours", "ч", "h"],
    ["hwidSend", "Отправлять HWID", "Send HWID"],
    [
      "pingTypeHint",
      "Как мерить пинг серверов. TCP — коннект к порту ноды; GET/HEAD — HTTP-запрос до эндпоинта. Всегда бьёт в реальный адрес:порт ноды. QUIC-ноды (hysteria2/tavrinoxel) пингуются QUIC-пробой.",
      "How to measure server ping. TCP — connect to the node's port; GET/HEAD — HTTP request to the endpoint. Always hits the node's real address:port. QUIC nodes (hysteria2/tavrinoxel) are pinged with a QUIC probe.",
    ],
    [
      "cabNoAccount",
      "Кабинет доступен для подписок этого провайдера. Добавьте свою ссылку-подписку — баланс и тарифы подтянутся сами.",
      "The account is available for this provider's subscriptions. Add your subscription link — balance and plans load automatically.",
    ],
    ["sortPing", "По пингу", "By ping"],
    ["fastest", "Быстрейший", "Fastest"],
    ["language", "Язык", "Language"],
    ["theme", "Тема", "Theme"],
  ])("%s reads exactly %j / %j", (key, ru, en) => {
    expect(tr("ru", key as never)).toBe(ru);
    expect(tr("en", key as never)).toBe(en);
  });

  it.each([
    ["ru", "ru"],
    ["en", "en"],
    ["de", "ru"],
    ["EN", "ru"],
    ["", "ru"],
    [null, "ru"],
  ])("stored language %j shows %s", (stored, lang) => {
    expect(textLang(stored)).toBe(lang);
    expect(tr(stored, "settings")).toBe(TEXTS[lang as "ru" | "en"].settings);
  });

  it("keeps the English accessible names of the title bar", () => {
    expect([SHELL_TEXTS.minimize.en, SHELL_TEXTS.maximize.en, SHELL_TEXTS.close.en]).toEqual([
      "Minimize",
      "Maximize",
      "Close",
    ]);
    expect(SHELL_TEXTS.autostartFailed).toEqual({
      ru: "Не удалось изменить автозапуск",
      en: "Couldn't change autostart",
    });
  });
});
