// The user guide in English: a static document of the program's own, shown as markup.
export const GUIDE_EN = `
<h1 id="g-top">Sorvik — User Guide</h1>
<p>Sorvik finds the files on your computer, your folders and your network shares by name as you type, and by what is written inside documents through its content index. It runs on Linux. How to install it is described on the download page.</p>
<h2 id="g-contents">Contents</h2>
<ol class="guide-toc">
<li><a href="#g-glance">At a glance</a></li><li><a href="#g-basic">Basic search</a></li><li><a href="#g-modes">Search modes</a></li>
<li><a href="#g-filters">Filters</a></li><li><a href="#g-wild">Wildcards</a></li><li><a href="#g-results">Results</a></li>
<li><a href="#g-preview">Preview</a></li><li><a href="#g-copy">Copy</a></li><li><a href="#g-fav">Favorites</a></li>
<li><a href="#g-saved">Saved searches</a></li><li><a href="#g-folders">Managing folders</a></li><li><a href="#g-keys">Shortcuts</a></li>
<li><a href="#g-tips">Search tips</a></li><li><a href="#g-faq">FAQ</a></li><li><a href="#g-trouble">Troubleshooting</a></li>
</ol>
<h2 id="g-glance">At a glance</h2>
<pre class="guide-drawing">[ search box ] [ location ▾ ] [ sort ▾ ] [ date ▾ ] [ types ▾ ] [ ⋯ ]  [?] [⚙]
 name              folder             content        size    modified
 report.docx       /home/me/Documents  …budget…       24 KB   2025-03-03 09:05
 (click: preview · double-click: open · right-click: more actions)
 status bar: result count · indexing progress</pre>
<p>Type in the search box; the location button limits the search to one folder; the filter dropdowns narrow by sort, date and type; "⋯" holds grouping, export and copy; "?" opens this help and "⚙" the settings, where you also choose the language.</p>
<p>Every local drive you register is indexed by name, size and date; folders appear in results too, and English names match inside words. To search the <b>contents</b> of documents, add the folder that holds them.</p>
<h2 id="g-basic">Basic search</h2>
<p>The search runs while you type, without Enter, and waits while an input method is still composing a character. Results have five columns: name, folder, content, size and date modified. Click a column header to sort, click again to reverse (the content header sorts by best match). Drag a header border to resize; widths are remembered.</p>
<table><tr><th>Action</th><th>What it does</th></tr>
<tr><td>Click</td><td>Preview the file</td></tr><tr><td>Double-click / Enter</td><td>Open it in its default application</td></tr>
<tr><td>Ctrl+click / Shift+click</td><td>Pick several / pick a range</td></tr><tr><td>Ctrl+Enter</td><td>Show it in the file manager</td></tr>
<tr><td>Drag</td><td>Copy the files into a folder, an e-mail or a chat</td></tr>
<tr><td>Ctrl+C / Ctrl+Shift+C</td><td>Copy the files / copy their paths as text</td></tr>
<tr><td>Space</td><td>Show or hide the preview of the row</td></tr><tr><td>F2</td><td>Rename (the name before the extension is selected)</td></tr>
<tr><td>Ctrl+Z</td><td>Undo a rename or a move to the trash</td></tr><tr><td>Ctrl+D</td><td>Save this search with its sort</td></tr>
<tr><td>Del</td><td>Move to the trash, after asking</td></tr>
<tr><td>Shift+right-click</td><td>The desktop's menu for the file (open with, show in folder…)</td></tr>
<tr><td>Right-click</td><td>Sorvik's menu: copy path, show location and more</td></tr></table>
<h2 id="g-modes">Search modes</h2>
<p><b>Name + content</b> (default) finds both and gives the most results. <b>Name only</b> matches file names and paths and is the fastest — use it for large folders, e.g. <code>invoice 2024</code>. <b>Content only</b> skips files that match only by name, e.g. <code>quarterly budget</code> to find documents that talk about it.</p>
<p>Contents are indexed only for TXT, MD, CSV, DOCX, XLSX, PPTX, PDF and HWPX files. Whole drives are searched by name only.</p>
<h2 id="g-filters">Filters</h2>
<p><b>Types</b>: tick several file types at once; the button then shows how many are ticked; "Clear all" removes them. <b>Date</b>: today, past week, past month or past year (the last 365 days). <b>Location</b>: search one folder, or go back to all folders. <b>Group</b>: none, by folder, by type or by version. <b>Sort</b>: best match, modified, created, name; reverse orders are separate items in the list.</p>
<h2 id="g-wild">Wildcards</h2>
<table><tr><th>Write</th><th>Meaning</th></tr>
<tr><td><code>contract draft</code></td><td>Both words (AND)</td></tr><tr><td><code>contract | draft</code>, <code>contract OR draft</code></td><td>Either word</td></tr>
<tr><td><code>contract !draft</code>, <code>contract -draft</code></td><td>Leave out results with that word</td></tr>
<tr><td><code>"annual report"</code></td><td>The words together, in order</td></tr><tr><td><code>report_final.pdf</code></td><td>That exact file name</td></tr>
<tr><td><code>rep*2024</code> (also <code>%</code>), <code>v?.docx</code></td><td>* any characters, ? one character; matched against the file name</td></tr>
<tr><td><code>projects/*.pdf</code></td><td>A wildcard word with / matches the full path; in Name only mode the whole search is one path pattern</td></tr>
<tr><td><code>*.xlsx</code>, <code>*.{pdf,hwp}</code>, <code>ext:pdf;docx</code></td><td>Extensions</td></tr>
<tr><td><code>file:</code> / <code>folder:</code></td><td>Files only / folders only</td></tr>
<tr><td><code>path:projects</code></td><td>The full path contains that text (several: all required)</td></tr>
<tr><td><code>doc:</code> <code>pic:</code> <code>video:</code> <code>audio:</code> <code>zip:</code> <code>exe:</code></td><td>Type groups (image: and archive: work too)</td></tr>
<tr><td><code>size:&gt;10mb</code>, <code>size:&lt;=500kb</code>, <code>size:1mb..5mb</code>, <code>size:empty</code></td><td>Size with &gt; &gt;= &lt; &lt;= =, units b kb mb gb tb; ranges are inclusive</td></tr>
<tr><td><code>size:tiny</code> small medium large huge gigantic</td><td>up to 10 KB · 10–100 KB · 100 KB–1 MB · 1–16 MB · 16–128 MB · over 128 MB</td></tr>
<tr><td><code>dm:today</code> yesterday thisweek thismonth thisyear</td><td>Date modified (datemodified: works too); a week starts on Monday</td></tr>
<tr><td><code>dm:2024</code>, <code>dm:2024-03</code>, <code>dm:2024-03-05</code>, <code>dm:&gt;2024-03-01</code>, <code>dm:&lt;=2024-03</code>, <code>dm:2023..2024-06</code></td><td>That year / month / day, after, up to, a range — in local time</td></tr></table>
<p>Combined: <code>budget ext:xlsx dm:thisyear size:&gt;1mb -draft</code>.</p>
<h2 id="g-results">Results</h2>
<p>The status bar shows the count: a plain number when every result is loaded, the number and "+" when more can be loaded, and the selected count after it. The first 300 results load at once; more load as you scroll. When nothing matches, tips suggest what to change.</p>
<h2 id="g-preview">Preview</h2>
<p>A click opens the preview panel; pictures are shown, and PDF files and videos get a thumbnail where the desktop can make one.</p>
<table><tr><th>Kind</th><th>Shown</th></tr><tr><td>Text files</td><td>The beginning, with your search words highlighted</td></tr>
<tr><td>PDF</td><td>Its text, for files up to 30 MB</td></tr><tr><td>Word, Excel, PowerPoint, Hangul (hwpx)</td><td>Their text, for files up to 300 MB</td></tr>
<tr><td>Other kinds</td><td>Nothing</td></tr></table>
<p>Esc closes the panel; clicking another result changes it.</p>
<h2 id="g-copy">Copy</h2>
<p>Copy one file from its menu, or the selected files — or all results when none is selected — with "⋯ → Copy". Choose a folder or one ZIP archive, and a structure: all in one folder (clashing names get _1, _2), the original folder structure, or sorted by file type. The copy's folder or archive is named after the search and the time.</p>
<h2 id="g-fav">Favorites</h2><p>Add a file to your favorites from its menu, view them from the location menu, and remove them there.</p>
<h2 id="g-saved">Saved searches</h2><p>A saved search keeps the words and the filters, e.g. <code>invoice ext:pdf dm:thisyear</code>. Save with "⋯" or Ctrl+D, run it from the location menu, delete it there.</p>
<h2 id="g-folders">Managing folders</h2>
<p>Add a folder with "Add folder" in the location menu, or a network folder with "Connect network folder". Local drives are offered and added one after another; removable drives are not. On Linux a drive is indexed by walking its folders, which takes minutes for a large drive; progress shows in the status bar. The list is saved and reloads at the next start in a second or two. Developer folders (node_modules, .git…) and names beginning with a dot are skipped unless the settings include them.</p>
<p>The folder menu (⋯ or right-click) offers re-index, remove missing files and remove from list. Marks before a folder: ↻ indexing, ⚠ unfinished, 🌐 network share; hovering a network folder tells whether a NAS cache is used. The whole index can be reset in the settings.</p>
<p>Changes are picked up automatically: local folders within about 0.5 seconds, network folders within about 5 minutes.</p>
<h2 id="g-keys">Shortcuts</h2>
<table><tr><td>Ctrl+Shift+Space</td><td>Show or hide Sorvik from anywhere (change it in the settings)</td></tr><tr><td>Ctrl+K</td><td>Focus the search box</td></tr>
<tr><td>Tab</td><td>Complete from recent searches</td></tr><tr><td>↑ / ↓</td><td>Move through results</td></tr><tr><td>Enter</td><td>Open</td></tr>
<tr><td>Esc</td><td>Clear the search / close the preview or dialog</td></tr><tr><td>Right-click</td><td>More actions</td></tr></table>
<p>An empty search box lists every indexed file, newest first. Files you open often rise in best-match order; the "Most opened" sort lists them, and their count can be cleared from the menu. Export writes all matching results, not only the loaded ones, to CSV or TXT. Columns can be shown and hidden; the filter chips in the status bar remove a filter with one click. Exclusions, the tray, the shortcut and start at login are in the settings.</p>
<h2 id="g-tips">Search tips</h2>
<ul><li>Short words find more: <code>budg</code> finds "budget".</li><li>Spaces separate words that must all appear.</li><li>Mix languages freely in one search.</li>
<li>Use Content only to search inside TXT, MD, CSV, DOCX, XLSX, PPTX, PDF and HWPX files.</li><li>Narrow with ext:, dm: and size:.</li>
<li>Group by version to see the drafts of one document together.</li><li>Sort by modified to find what you worked on last.</li></ul>
<h2 id="g-faq">FAQ</h2>
<dl><dt>Why does a file appear twice?</dt><dd>It lies in two registered folders, or one folder is inside another.</dd>
<dt>Why is there no excerpt?</dt><dd>Only TXT, MD, CSV, DOCX, XLSX, PPTX, PDF and HWPX contents are indexed; others match by name.</dd>
<dt>A new file is not found yet.</dt><dd>Local folders update within about 0.5 seconds, network folders within about 5 minutes.</dd>
<dt>Search is slow.</dt><dd>Use Name only, or narrow the location.</dd>
<dt>How do I update?</dt><dd>A banner at start offers a new version. Updates are installed only as packages whose signature verifies.</dd>
<dt>Does it sync between computers?</dt><dd>No; each computer keeps its own index.</dd>
<dt>My NAS password changed.</dt><dd>Use "Reset network" in the settings and sign in again.</dd></dl>
<h2 id="g-trouble">Troubleshooting</h2>
<ul><li><b>No results</b>: check the location and the filters; clear them with the chips in the status bar.</li>
<li><b>An empty NAS folder</b>: make sure the share is mounted and readable, then re-index it.</li>
<li><b>Memory use</b>: large drives hold many names in memory; remove drives you do not search.</li>
<li><b>A folder cannot be added</b>: it must exist and be readable by your account.</li>
<li>To report a problem, use the link on the download page.</li></ul>
<h2 id="g-line">In one line</h2>
<p>Type to search names and contents.<br>Click to preview, double-click to open.<br>Add folders to search inside their documents.</p>
<p class="guide-version">Guide for Sorvik 9.34 on Linux.</p>`;
