"""The steps of a web-harvesting pipeline, each one call.

Search (DuckDuckGo), downloads, page files, link extraction, rendering of
saved pages in a headless Firefox, and texts appended as records to a record
array. The work is done by the packages bound as this module's attributes when
it loads (`time`, `requests`, `BeautifulSoup`, `blob_ledger`, `webdriver`,
`Options`, `duckduckgo_search`); a missing one fails the import. Every
function finds them, and the sibling functions it calls (`get_search_links`
calls `get_search_links_ddg`, `scrape_L1` and `scrape_write` call
`read_website`, `scrape_write_L1` calls `scrape_write`), among the module's
attributes at each call, so rebinding an attribute changes what the others
call. `print`, `open` and `zip` are found as global names are (this module,
then the built-ins).

- Search needs internet access.
- Downloads wait at most 60 s for each answer of the server (the connection,
  then each wait for data) and hold the whole body in memory.
- Rendering starts a headless Firefox for each call; with `executable_path=""`
  it goes through the browser driver bundled in this package (a one-page call
  takes about 3-4 s, most of it the browser's start). Selenium writes its log
  file (geckodriver.log) into the caller's current working directory.
- Nothing is retried or undone: a list is worked through in order and the
  first error ends the call, the earlier items staying done. Every function
  runs on the caller's thread and takes no lock of its own.
"""
import time as time
from typing import Any, Iterable, List, Optional, Sequence, Union

import duckduckgo_search as duckduckgo_search
import requests as requests
from bs4 import BeautifulSoup as BeautifulSoup
from lib_compute import blob_ledger as blob_ledger
from selenium import webdriver as webdriver
from selenium.webdriver.firefox.options import Options as Options

def get_search_links_ddg(query: str) -> List[str]:
    """One web search (needs internet access): the "href" URLs of the results, in the answer's order.

    Calls `duckduckgo_search.ddg(query, region="us-en", safesearch="Moderate",
    time=None, max_results=10, output=None)`, so at most 10 links. The client
    answers None when it cannot reach the search engine or for an empty query,
    which raises TypeError here; a result without "href" raises KeyError.
    """
def get_search_links(query: str) -> List[str]:
    """`get_search_links_ddg(query)`, as this module binds it at the call."""
def read_website(url: str) -> bytes:
    """The body of `url` as bytes, whatever the response status (a 404 page is returned too).

    One `requests.get(url, timeout=60)`: the whole body is held in memory, and
    a server that leaves a wait unanswered for 60 s raises `requests.Timeout`.
    Errors of the HTTP client (no connection, a malformed URL) reach the caller.
    """
def scrape_L1(links: Iterable[str]) -> List[bytes]:
    """The bodies of the URLs, in order: `read_website` of each, one download after another."""
def read_iter(file_names: Iterable[Any], mode: str = "rb") -> List[Union[bytes, str]]:
    """The whole contents of each file, in order: bytes with "rb", str with a text mode.

    A mode that would write ("w", "a" or "x" in it) raises ValueError before
    any file is opened. A missing file raises FileNotFoundError; no list is
    returned.
    """
def scrape_write(link: str, file_name: Any) -> None:
    """Downloads `link` with `read_website`, then writes the body to `file_name` (created or emptied); returns None.

    The download comes first: when it fails, no file is touched.
    """
def scrape_write_L1(links: Sequence[str], out_files: Sequence[Any]) -> None:
    """`scrape_write(links[i], out_files[i])` for each index i of `links`, printing i before each; returns None.

    `links` needs a length and `out_files` at least as many items: a shorter
    `out_files` raises IndexError once the missing index has been printed.
    """
def fwrite_L1(file_name_L1: Iterable[Any], file_repr_L1: Iterable[Union[bytes, str]], mode: str = "wb") -> None:
    """Writes each content to its path, pair by pair up to the shorter list, printing each pair's index first; returns None.

    Contents are bytes for "wb", str for a text mode such as "w". A content of
    the wrong kind for a writing mode raises TypeError before its file is
    opened, so the file is left as it was; the earlier pairs stay written.
    """
def select_links(html_raw: Union[str, bytes]) -> List[str]:
    """The `href` of every `a` element that has one, in document order, exactly as written.

    `html_raw` (str or bytes) is parsed with `BeautifulSoup(html_raw,
    "html.parser")`. Relative targets stay relative; an empty `href` gives "",
    and a target linked twice comes twice. No `a` with `href` gives [].
    """
def vba_write(base_path: Any, str_L1: Sequence[Union[str, bytes]], is_bytes: Any = False) -> None:
    """Appends each item of `str_L1` as one record of the record array at `base_path`; returns None.

    The array (`base_path` + ".index" and ".data") is opened with
    `blob_ledger.make_vba` first, so its files exist afterwards even when a
    later step fails, and the batch is appended in one `batch_insert_bytes`.
    With `is_bytes` true the items are bytes, stored as they are. Otherwise
    they are texts, all encoded alike: Latin-1 when every one fits, else every
    one in UTF-8; a record holds no mark of which. An item that is not a text
    (bytes with `is_bytes` false) raises AttributeError and nothing is
    appended. Record ids continue from one call to the next; two writers of
    one base path must not run at the same time.
    """
def eval_html_srcs(
    file_name_L1: Iterable[Any],
    out_file_L1: Iterable[Any],
    time_sleep: Union[int, float] = 1,
    executable_path: str = "",
) -> None:
    """Renders each saved page in one headless Firefox and writes its page source to the paired output file; returns None.

    Pairs run up to the shorter list. For each: prints the page's URL
    ("file://" and the source path made absolute, percent-escaped), loads it,
    waits `time_sleep` seconds (`time.sleep`), then writes the document as the
    browser holds it to the output path (mode "w"), each lone surrogate in it
    as one U+FFFD. A page that fails to load (or to be read) is skipped: its
    output file is not touched. An error writing an output file (which leaves
    no file behind), or an interrupt, ends the call. The browser starts
    once per call, before the first pair (its failure raises before anything is
    printed), and is closed on every way out.

    `executable_path=""` starts the browser driver bundled in this package (a
    one-page call takes about 3-4 s, most of it the browser's start); any other
    path goes to Selenium's `webdriver.Firefox` unchanged. Selenium writes its log file
    (geckodriver.log) into the caller's current working directory.

    Selenium's DeprecationWarnings about `headless` and `executable_path` do not
    reach the caller: while those two calls run, the warnings that land on the
    caller's line are ignored, and the warning filters are as before afterwards.
    """
