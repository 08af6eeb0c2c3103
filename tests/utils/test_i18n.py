"""Message localisation."""
import gettext as host_gettext
import inspect
import os
import os.path

import pytest

import tavril.utils.i18n as i18n
from support.catalogue import install_catalogue
from tavril.utils.compat import to_utf8
from tavril.utils.i18n import Localization, gettext, localization
from tavril.utils.logger import system_log
from support.recorder import LogRecorder

GREETING = "You cannot call %s when executing %s"
CHINESE = "你不能在 %s 阶段调用 %s"


@pytest.fixture(autouse=True)
def untranslated():
    localization.trans = host_gettext.NullTranslations()
    yield
    localization.trans = host_gettext.NullTranslations()


@pytest.fixture
def log(monkeypatch):
    recorder = LogRecorder()
    monkeypatch.setattr(i18n, "system_log", recorder)
    return recorder


@pytest.fixture
def lookups(monkeypatch):
    """Records the catalogue look-ups of set_locale and answers each with a marker object."""
    calls = []

    def fake_translation(*args, **kwargs):
        calls.append((args, kwargs))
        return ("catalogue", kwargs["languages"])

    monkeypatch.setattr(i18n, "translation", fake_translation)
    return calls


def test_module_attributes_in_definition_order():
    names = [k for k in vars(i18n) if not k.startswith("__")]
    assert names == ["os", "NullTranslations", "translation", "system_log", "to_utf8",
                     "Localization", "localization", "gettext"]
    assert i18n.os is os and i18n.NullTranslations is host_gettext.NullTranslations
    assert i18n.translation is host_gettext.translation
    assert i18n.system_log is system_log and i18n.to_utf8 is to_utf8


def test_class_shape_and_signatures():
    assert Localization.__bases__ == (object,) and Localization.__doc__ is None
    assert Localization.__module__ == "tavril.utils.i18n"
    assert [k for k in vars(Localization) if not k.startswith("__")] == ["set_locale"]
    assert str(inspect.signature(Localization)) == "(trans=None)"
    assert str(inspect.signature(Localization.set_locale)) == "(self, locales, trans_dir=None)"
    assert str(inspect.signature(gettext)) == "(message)"
    assert type(localization) is Localization


@pytest.mark.parametrize("trans, kept", [(None, False), ("", True), (0, True), ([], True)])
def test_constructor_replaces_only_none(trans, kept):
    made = Localization(trans)
    if kept:
        assert made.trans is trans
    else:
        assert type(made.trans) is host_gettext.NullTranslations
    assert vars(made) == {"trans": made.trans}
    assert type(Localization(trans=None).trans) is host_gettext.NullTranslations


def test_messages_stay_english_before_any_switch():
    message = "no data for {}"
    assert gettext(message) is message


@pytest.mark.parametrize("first", [None, "en", "EN_US", "en_GB.UTF-8", "Slovenian", "Encn"])
def test_english_locales_look_nothing_up_and_log_nothing(lookups, log, first):
    localization.trans = "previous"
    localization.set_locale([first, "zh_CN"])
    assert type(localization.trans) is host_gettext.NullTranslations
    assert lookups == [] and log.texts("debug") == []


@pytest.mark.parametrize("locales, languages", [
    (["zh_CN.UTF-8"], ["zh_Hans_CN"]),
    (("zh_CN", "fr_FR"), ["zh_Hans_CN"]),
    (["CN"], ["zh_Hans_CN"]),
])
def test_chinese_first_locale_becomes_the_one_known_language(lookups, locales, languages):
    localization.set_locale(locales, "/somewhere")
    assert lookups == [((), {"domain": "messages", "localedir": "/somewhere",
                             "languages": languages})]
    assert localization.trans == ("catalogue", languages)


def test_other_locales_are_passed_on_whole(lookups):
    locales = ["fr_FR", "zh_CN"]
    localization.set_locale(locales=locales, trans_dir="/x")
    (_, kwargs), = lookups
    assert kwargs["languages"] is locales


def test_default_folder_lies_beside_the_module_file(lookups):
    localization.set_locale(["fr_FR"])
    folder = os.path.join(os.path.dirname(os.path.abspath(i18n.__file__)), "translations")
    assert lookups[0][1]["localedir"] == folder


def test_missing_catalogue_logs_the_error_and_stays_english(tmp_path, log):
    localization.trans = "previous"
    localization.set_locale(["zh_CN"], str(tmp_path))
    (entry,) = log.texts("debug")
    assert len(entry) == 1 and isinstance(entry[0], FileNotFoundError)
    assert type(localization.trans) is host_gettext.NullTranslations
    assert gettext(GREETING) == GREETING


def test_installed_catalogue_translates_then_a_failed_switch_falls_back(tmp_path, log):
    install_catalogue(tmp_path, "zh_Hans_CN", {GREETING: CHINESE})
    localization.set_locale(["zh_CN.UTF-8"], str(tmp_path))
    assert log.texts("debug") == []
    assert gettext(GREETING) == CHINESE
    assert gettext(GREETING) % ("a", "b") == "你不能在 a 阶段调用 b"
    assert gettext("untranslated text") == "untranslated text"

    localization.set_locale(["fr_FR"], str(tmp_path))
    assert len(log.texts("debug")) == 1
    assert gettext(GREETING) == GREETING


def test_several_catalogues_chain_in_list_order(tmp_path, log):
    install_catalogue(tmp_path, "fr", {"a": "fr-a"})
    install_catalogue(tmp_path, "de", {"a": "de-a", "b": "de-b"})
    localization.set_locale(["fr", "de"], str(tmp_path))
    assert (gettext("a"), gettext("b"), gettext("c")) == ("fr-a", "de-b", "c")


def test_damaged_catalogue_is_logged_not_raised(tmp_path, log):
    mo = tmp_path / "fr" / "LC_MESSAGES" / "messages.mo"
    mo.parent.mkdir(parents=True)
    mo.write_bytes(b"not a catalogue")
    localization.set_locale(["fr"], str(tmp_path))
    assert len(log.texts("debug")) == 1 and isinstance(log.texts("debug")[0][0], OSError)


@pytest.mark.parametrize("locales, error", [([], IndexError), ((), IndexError), ([3], AttributeError)])
def test_bad_locale_lists_raise_and_change_nothing(lookups, log, locales, error):
    localization.trans = "previous"
    with pytest.raises(error):
        localization.set_locale(locales)
    assert localization.trans == "previous" and lookups == [] and log.texts("debug") == []


def test_a_failing_logger_keeps_the_previous_translations(monkeypatch, tmp_path):
    class Broken:
        def debug(self, *args):
            raise OSError("log full")

    monkeypatch.setattr(i18n, "system_log", Broken())
    localization.trans = "previous"
    with pytest.raises(OSError, match="log full"):
        localization.set_locale(["zh_CN"], str(tmp_path))
    assert localization.trans == "previous"


def test_only_ordinary_errors_are_caught(monkeypatch, log):
    def interrupted(**kwargs):
        raise KeyboardInterrupt

    monkeypatch.setattr(i18n, "translation", interrupted)
    localization.trans = "previous"
    with pytest.raises(KeyboardInterrupt):
        localization.set_locale(["zh_CN"], "/x")
    assert localization.trans == "previous" and log.texts("debug") == []


def test_gettext_reads_the_object_and_helpers_at_every_call(monkeypatch):
    class Upper:
        def gettext(self, message):
            return message.upper()

    seen = []
    monkeypatch.setattr(i18n, "localization", Localization(Upper()))
    monkeypatch.setattr(i18n, "to_utf8", lambda text: seen.append(text) or text + "!")
    assert gettext("abc") == "ABC!" and seen == ["ABC"]
    i18n.localization.trans = host_gettext.NullTranslations()
    assert gettext("abc") == "abc!"


def test_gettext_returns_what_the_translations_object_returns():
    marker = object()

    class Odd:
        def gettext(self, message):
            return marker

    localization.trans = Odd()
    assert gettext("x") is marker
    localization.trans = None
    with pytest.raises(AttributeError):
        gettext("x")
