# A warm LibreOffice for the converter: starts one soffice on a profile of its own,
# connects to it over UNO and converts documents on request, as `soffice --convert-to`
# would: the same load properties, the same export filter, the same options.
#
# Run as `python3 -c <this> <soffice> <profile folder> <pipe name>` with a
# SOCK_SEQPACKET socket as standard input; one JSON object per packet each way.
# The first answer is {"ready": true} or {"ready": false, "why": ...}. Then for every
# request {"source", "result", "filter", "options"} one answer
# {"ok": true, "filter": ...} or {"ok": false, "fault": ..., "why": ...}: "document"
# when LibreOffice could not load or store it, "office" when LibreOffice died during
# the conversion, "gone" when it had died before; the host ends after the last two.
# The end of standard input ends LibreOffice and the host.
#
# VELUNOR_OFFICE_HOST_HANG, when set, names a source file name that the host never
# answers for while LibreOffice lives (it leaves "<source>.hangs" beside the source
# when it begins): the tests' way to show the converter's time
# limit, cancel and a LibreOffice killed mid-conversion with a real worker, since no
# document hangs LibreOffice reliably.

import json
import os
import signal
import socket
import subprocess
import sys
import time
import urllib.parse

channel = socket.socket(fileno=0)


def say(message):
    channel.send(json.dumps(message).encode("utf-8"))


def end(code):
    # soffice starts soffice.bin below a wrapper: the whole group goes, the host with it.
    try:
        os.killpg(0, signal.SIGKILL)
    finally:
        os._exit(code)


try:
    import uno
    from com.sun.star.beans import PropertyValue
    from com.sun.star.connection import NoConnectException
except Exception as e:
    say({"ready": False, "why": "kein Python-UNO: %s" % e})
    sys.exit(3)

SOFFICE, PROFILE, PIPE = sys.argv[1], sys.argv[2], sys.argv[3]
HANG = os.environ.get("VELUNOR_OFFICE_HOST_HANG")

# The export filter that `--convert-to <extension>` picks for a document of each
# service, as LibreOffice's own guess resolves it. A pair missing here is converted
# by the cold path, which guesses for itself.
GUESSED = {
    "com.sun.star.text.TextDocument": {
        "pdf": "writer_pdf_Export",
        "odt": "writer8",
        "rtf": "Rich Text Format",
        "html": "HTML (StarWriter)",
    },
    "com.sun.star.sheet.SpreadsheetDocument": {
        "pdf": "calc_pdf_Export",
        "ods": "calc8",
        "html": "HTML (StarCalc)",
    },
    "com.sun.star.presentation.PresentationDocument": {
        "pdf": "impress_pdf_Export",
        "odp": "impress8",
    },
}


def prop(name, value):
    p = PropertyValue()
    p.Name = name
    p.Value = value
    return p


def file_url(path):
    return "file://" + urllib.parse.quote(os.path.abspath(path), safe="/")


def start_office():
    # Same process group as the host: the converter ends both with one signal.
    return subprocess.Popen(
        [SOFFICE, "-env:UserInstallation=" + file_url(PROFILE), "--headless", "--invisible",
         "--norestore", "--nologo", "--nodefault", "--nolockcheck",
         "--accept=pipe,name=%s;urp;StarOffice.ComponentContext" % PIPE],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def connect(office):
    local = uno.getComponentContext()
    resolver = local.ServiceManager.createInstanceWithContext(
        "com.sun.star.bridge.UnoUrlResolver", local)
    url = "uno:pipe,name=%s;urp;StarOffice.ComponentContext" % PIPE
    # The first start on a new profile fills it and restarts soffice.bin once.
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        try:
            context = resolver.resolve(url)
            return context.ServiceManager.createInstanceWithContext(
                "com.sun.star.frame.Desktop", context)
        except NoConnectException:
            # soffice execs oosplash, which lives as long as LibreOffice: its end before a
            # connection means LibreOffice cannot run here.
            if office.poll() is not None:
                return None
            time.sleep(0.1)
    return None


def convert(desktop, office, request):
    if HANG and os.path.basename(request["source"]) == HANG:
        # Busy without end, as LibreOffice on a document it chokes on; a crash of
        # LibreOffice meanwhile is noticed as it would be during a real load. The mark
        # beside the source tells the test that the hang has begun.
        open(request["source"] + ".hangs", "w").close()
        while alive(desktop, office):
            time.sleep(0.2)
        raise RuntimeError("LibreOffice ended")
    load = [prop("Referer", "private:OpenEvent"), prop("ReadOnly", True),
            prop("OpenNewView", True), prop("Hidden", True), prop("Silent", True)]
    doc = desktop.loadComponentFromURL(file_url(request["source"]), "_blank", 0, tuple(load))
    if doc is None:
        return {"ok": False, "fault": "document", "why": "not loaded"}
    try:
        name = request.get("filter") or ""
        if not name:
            service = doc.getArgs()
            service = next((p.Value for p in service if p.Name == "DocumentService"), "")
            target = os.path.splitext(request["result"])[1][1:].lower()
            name = GUESSED.get(service, {}).get(target, "")
            if not name:
                return {"ok": False, "fault": "document", "why": "no filter for %s" % service}
        store = [prop("ConversionRequestOrigin", "CommandLine"), prop("Overwrite", True),
                 prop("FilterName", name)]
        if request.get("options"):
            store.append(prop("FilterOptions", request["options"]))
        doc.storeToURL(file_url(request["result"]), tuple(store))
        return {"ok": True, "filter": name}
    finally:
        try:
            doc.close(True)
        except Exception:
            pass


def alive(desktop, office):
    if office.poll() is not None:
        return False
    try:
        desktop.getFrames()
        return True
    except Exception:
        return False


def main():
    office = start_office()
    desktop = connect(office)
    if desktop is None:
        say({"ready": False, "why": "LibreOffice nimmt keine Verbindung an"})
        end(4)
    say({"ready": True})
    while True:
        packet = channel.recv(1 << 16)
        if not packet:
            end(0)
        request = json.loads(packet.decode("utf-8"))
        if not alive(desktop, office):
            # Died while idle: no fault of the document, which the converter runs cold.
            say({"ok": False, "fault": "gone", "why": "LibreOffice ended while idle"})
            end(6)
        try:
            answer = convert(desktop, office, request)
        except Exception as e:
            if alive(desktop, office):
                answer = {"ok": False, "fault": "document", "why": str(e)}
            else:
                # LibreOffice crashed or was killed: this host is done.
                say({"ok": False, "fault": "office", "why": str(e)})
                end(5)
        say(answer)


main()
