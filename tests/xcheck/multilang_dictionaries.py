#!/usr/bin/env python3
"""Cross-checks the translation dictionaries and the language-id table through tools/multilang_probe.

Dictionaries: python builds a dictionary file in an older layout (and in the current one), the
probe opens it, translates a set of texts (some stored, some new, with line breaks, '=', marks after
a space, accents and characters outside the BMP) and writes it back. The written file must equal,
byte for byte, the file python builds from its own model of the format: the UTF-8 byte-order mark,
the 'u' (or 'U') header line, then every entry key=value in UTF-8, sorted by UTF-16 code units,
each followed by CR LF. The translations must equal python's model of the stored values' shown form.

Language ids: every id the table knows has the tag python's locale.windows_locale gives it, and the
tag maps back to the id.
"""
import argparse
import locale
import os
import subprocess
import sys
import tempfile

BOM = b"\xef\xbb\xbf"
NBSP = "\u00a0"
MACRON = "\u00af"


def normalize(text):
    """The key form: line breaks as "^%", a space before '!' or '?' dropped, '=' as a macron."""
    out = []
    i = 0
    while i < len(text):
        c = text[i]
        if c in "\r\n":
            out.append("^%")
            if c == "\r" and text[i + 1:i + 2] == "\n":
                i += 1
        elif c in "!?" and out and out[-1] == " ":
            out[-1] = c
        elif c == "=":
            out.append(MACRON)
        else:
            out.append(c)
        i += 1
    return "".join(out)


def specialize(value):
    """The shown form of a stored value."""
    out = []
    prev = ""
    for i, c in enumerate(value):
        if c == MACRON:
            out.append("=")
        elif c in ":!?":
            at_word_end = i + 1 == len(value) or value[i + 1] <= " "
            if prev == " ":
                out[-1] = NBSP
            elif at_word_end and prev > " " and prev != NBSP and not "0" <= prev <= "9":
                out.append(NBSP)
            out.append(c)
        elif c == "%" and prev == "^":
            out[-1] = "\r"
            out.append("\n")
        else:
            out.append(c)
        prev = "=" if c == MACRON else c
    return "".join(out)


def utf16_order(line):
    return line.encode("utf-16-be")


def dictionary_file(header, entries):
    lines = sorted((k + "=" + v for k, v in entries.items()), key=utf16_order)
    return BOM + header + b"".join(line.encode("utf-8") + b"\r\n" for line in lines)


def translate(entries, text):
    """What the probe must answer, and the entries afterwards (a missing text is collected)."""
    key = normalize(text)
    if key in entries:
        value = entries[key]
    elif text in entries:
        value = entries[text]
    else:
        entries[key] = key
        return text
    if value.startswith("!"):
        value = value[1:]
    return specialize(value)


def run_probe(probe, path, texts):
    out = subprocess.run([probe, "dict", path] + texts, stdout=subprocess.PIPE, check=True).stdout
    return [b.decode("utf-8") for b in out.split(b"\0")[:-1]]


def check_dictionary(probe, folder, name, initial_bytes, header, entries, texts):
    path = os.path.join(folder, name)
    with open(path, "wb") as f:
        f.write(initial_bytes)
    expected_answers = [translate(entries, t) for t in texts]
    answers = run_probe(probe, path, texts)
    failures = 0
    for t, a, e in zip(texts, answers, expected_answers):
        if a != e:
            print(f"{name}: {t!r} translated as {a!r}, expected {e!r}")
            failures += 1
    with open(path, "rb") as f:
        written = f.read()
    expected = dictionary_file(header, entries)
    if written != expected:
        print(f"{name}: written file differs\n  got      {written!r}\n  expected {expected!r}")
        failures += 1
    return failures


def check_dictionaries(probe, folder):
    failures = 0
    texts = [
        "Fermer", "Enregistrer", "Ouvrir\r\nle fichier", "Attention !", "Attention!", "a=b", "Qu'est-ce ?",
        "\u00c9t\u00e9", "\U0001f600 sourire", "\uff21 large", "10:30", "Nom :", "Fin\r", "Ligne\nseule",
        "Brut !", "Zut", "zut",
    ]
    stored = {
        "Fermer": "Close", "Enregistrer": "Save!", "Ouvrir^%le fichier": "Open^%the file",
        "Qu'est-ce?": "!What?", "Brut !": "Raw",
    }
    # An older '$' file: names in Windows-1252, values in UTF-8, LF line ends.
    old = b"$0409\r\n" + b"".join(
        k.encode("cp1252") + b"=" + v.encode("utf-8") + b"\n" for k, v in stored.items())
    failures += check_dictionary(probe, folder, "prog-0409.LAND", old, b"u0409\r\n", dict(stored), texts)
    # A file the system wrote, read and written again after new texts.
    current = dictionary_file(b"u0407\r\n", {"Fermer": "Schlie\u00dfen", "\u00c9t\u00e9": "Sommer"})
    failures += check_dictionary(probe, folder, "prog-0407.CLAND", current, b"u0407\r\n",
                                 {"Fermer": "Schlie\u00dfen", "\u00c9t\u00e9": "Sommer"}, texts)
    # Another reference language.
    other = dictionary_file(b"U en-US de-DE\r\n", {"Close": "Schlie\u00dfen"})
    failures += check_dictionary(probe, folder, "prog_en-US_de-DE.ILAND", other, b"U en-US de-DE\r\n",
                                 {"Close": "Schlie\u00dfen"}, ["Close", "Open", "Save !"])
    return failures


def check_languages(probe):
    out = subprocess.run([probe, "langs"], stdout=subprocess.PIPE, check=True, text=True).stdout
    failures = 0
    count = 0
    for line in out.splitlines():
        lang_id, tag, back = line.split()
        lang_id, back = int(lang_id), int(back)
        count += 1
        python_tag = locale.windows_locale.get(lang_id)
        if python_tag is None or python_tag.replace("_", "-") != tag:
            print(f"language {lang_id}: tag {tag}, python's {python_tag}")
            failures += 1
        if back != lang_id:
            print(f"language {lang_id}: tag {tag} maps back to {back}")
            failures += 1
    if count < 50:
        print(f"only {count} languages known")
        failures += 1
    return failures


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--source", required=True)
    args = ap.parse_args()
    probe = os.path.join(args.build, "tools", "multilang_probe")
    with tempfile.TemporaryDirectory() as folder:
        failures = check_dictionaries(probe, folder) + check_languages(probe)
    print("multilang cross-check:", "ok" if failures == 0 else f"{failures} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
