// The user guide in Korean: a static document of the program's own, shown as markup.
export const GUIDE_KO = `
<h1 id="g-top">Sorvik — 사용 설명서</h1>
<p>Sorvik은 컴퓨터와 폴더, 네트워크 공유의 파일을 입력하는 즉시 이름으로 찾고, 내용 색인으로 문서 안의 글까지 찾아 주는 프로그램입니다. Linux에서 실행됩니다. 설치 방법은 다운로드 페이지에 있습니다.</p>
<h2 id="g-contents">목차</h2>
<ol class="guide-toc">
<li><a href="#g-glance">한눈에 보기</a></li><li><a href="#g-basic">기본 검색</a></li><li><a href="#g-modes">검색 모드</a></li>
<li><a href="#g-filters">필터</a></li><li><a href="#g-wild">와일드카드</a></li><li><a href="#g-results">결과</a></li>
<li><a href="#g-preview">미리 보기</a></li><li><a href="#g-copy">복사</a></li><li><a href="#g-fav">즐겨찾기</a></li>
<li><a href="#g-saved">저장한 검색</a></li><li><a href="#g-folders">폴더 관리</a></li><li><a href="#g-keys">단축키</a></li>
<li><a href="#g-tips">검색 요령</a></li><li><a href="#g-faq">자주 묻는 질문</a></li><li><a href="#g-trouble">문제 해결</a></li>
</ol>
<h2 id="g-glance">한눈에 보기</h2>
<pre class="guide-drawing">[ 검색창 ] [ 위치 ▾ ] [ 정렬 ▾ ] [ 날짜 ▾ ] [ 형식 ▾ ] [ ⋯ ]  [?] [⚙]
 이름              폴더                 내용          크기    수정한 날짜
 보고서.docx       /home/me/문서        …예산…        24 KB   2025-03-03 09:05
 (클릭: 미리 보기 · 더블클릭: 열기 · 오른쪽 클릭: 더 많은 작업)
 상태 표시줄: 결과 수 · 색인 진행</pre>
<p>검색창에 입력하세요. 위치 버튼은 한 폴더로 검색을 좁히고, 필터 목록은 정렬·날짜·형식으로 좁힙니다. "⋯"에는 묶기, 내보내기, 복사가 있습니다. "?"는 이 도움말, "⚙"는 설정이며 언어도 설정에서 고릅니다.</p>
<p>등록한 로컬 드라이브는 이름, 크기, 날짜로 색인됩니다. 폴더도 결과에 나오고 영어 이름은 단어 중간도 일치합니다. 문서 <b>내용</b>을 검색하려면 그 문서가 있는 폴더를 따로 추가하세요.</p>
<h2 id="g-basic">기본 검색</h2>
<p>Enter 없이 입력하는 동안 검색되며, 입력기가 글자를 조합하는 동안에는 기다립니다. 결과는 이름, 폴더, 내용, 크기, 수정한 날짜의 다섯 열입니다. 열 머리글을 클릭하면 정렬되고 다시 클릭하면 반대로 정렬됩니다(내용 머리글은 관련도순). 머리글 경계를 끌어 너비를 바꾸면 기억됩니다.</p>
<table><tr><th>동작</th><th>하는 일</th></tr>
<tr><td>클릭</td><td>미리 보기</td></tr><tr><td>더블클릭 / Enter</td><td>기본 앱으로 열기</td></tr>
<tr><td>Ctrl+클릭 / Shift+클릭</td><td>여러 개 / 범위 선택</td></tr><tr><td>Ctrl+Enter</td><td>파일 관리자에서 위치 보기</td></tr>
<tr><td>끌기</td><td>폴더, 메일, 채팅으로 파일 복사</td></tr><tr><td>Ctrl+C / Ctrl+Shift+C</td><td>파일 복사 / 경로를 텍스트로 복사</td></tr>
<tr><td>Space</td><td>미리 보기 열기/닫기</td></tr><tr><td>F2</td><td>이름 바꾸기 (확장자 앞부분이 선택됨)</td></tr><tr><td>Ctrl+Z</td><td>이름 바꾸기와 휴지통 이동 되돌리기</td></tr>
<tr><td>Ctrl+D</td><td>정렬과 함께 이 검색 저장</td></tr><tr><td>Del</td><td>확인 후 휴지통으로 이동</td></tr>
<tr><td>Shift+오른쪽 클릭</td><td>데스크톱의 파일 메뉴 (다른 앱으로 열기, 폴더에서 보기…)</td></tr><tr><td>오른쪽 클릭</td><td>Sorvik 메뉴: 경로 복사, 위치 보기 등</td></tr></table>
<h2 id="g-modes">검색 모드</h2>
<p><b>이름 + 내용</b>(기본)은 둘 다 찾아 결과가 가장 많습니다. <b>이름만</b>은 파일 이름과 경로만 비교하며 <b>가장 빠릅니다</b> — 큰 폴더에 권장합니다. 예: <code>견적서 2024</code>. <b>내용만</b>은 이름만 일치하는 파일을 건너뜁니다. 예: <code>분기 예산</code>.</p>
<p>내용은 TXT, MD, CSV, DOCX, XLSX, PPTX, PDF, HWPX 파일만 색인됩니다. 드라이브 전체는 이름으로만 검색됩니다.</p>
<h2 id="g-filters">필터</h2>
<p><b>형식</b>: 여러 형식을 한 번에 체크하면 버튼에 개수가 표시되고 "모두 지우기"로 해제합니다. <b>날짜</b>: 오늘, 지난 주, 지난 달, 지난 1년(최근 365일). <b>위치</b>: 한 폴더만 검색하거나 모든 폴더로 돌아갑니다. <b>묶기</b>: 없음, 폴더별, 형식별, 버전별. <b>정렬</b>: 관련도, 수정일, 만든 날짜, 이름 — 역순은 목록의 별도 항목입니다.</p>
<h2 id="g-wild">와일드카드</h2>
<table><tr><th>입력</th><th>뜻</th></tr>
<tr><td><code>계약 초안</code></td><td>두 단어 모두 (AND)</td></tr><tr><td><code>계약 | 초안</code>, <code>계약 OR 초안</code></td><td>둘 중 하나</td></tr>
<tr><td><code>계약 !초안</code>, <code>계약 -초안</code></td><td>그 단어가 있는 결과 빼기</td></tr><tr><td><code>"연간 보고서"</code></td><td>단어가 붙어서 순서대로</td></tr>
<tr><td><code>report_final.pdf</code></td><td>정확히 그 파일 이름</td></tr>
<tr><td><code>rep*2024</code> (<code>%</code>도 가능), <code>v?.docx</code></td><td>* 아무 글자, ? 한 글자 — 파일 이름과 비교</td></tr>
<tr><td><code>projects/*.pdf</code></td><td>/ 가 든 와일드카드 단어는 전체 경로와 비교; 이름만 모드에서는 검색 전체가 하나의 경로 패턴</td></tr>
<tr><td><code>*.xlsx</code>, <code>*.{pdf,hwp}</code>, <code>ext:pdf;docx</code></td><td>확장자</td></tr><tr><td><code>file:</code> / <code>folder:</code></td><td>파일만 / 폴더만</td></tr>
<tr><td><code>path:projects</code></td><td>전체 경로에 그 글자 포함 (여러 개면 모두)</td></tr>
<tr><td><code>doc:</code> <code>pic:</code> <code>video:</code> <code>audio:</code> <code>zip:</code> <code>exe:</code></td><td>형식 묶음 (image:, archive:도 가능)</td></tr>
<tr><td><code>size:&gt;10mb</code>, <code>size:&lt;=500kb</code>, <code>size:1mb..5mb</code>, <code>size:empty</code></td><td>&gt; &gt;= &lt; &lt;= =, 단위 b kb mb gb tb; 범위는 양 끝 포함</td></tr>
<tr><td><code>size:tiny</code> small medium large huge gigantic</td><td>10 KB 이하 · 10–100 KB · 100 KB–1 MB · 1–16 MB · 16–128 MB · 128 MB 초과</td></tr>
<tr><td><code>dm:today</code> yesterday thisweek thismonth thisyear</td><td>수정한 날짜 (datemodified:도 가능); 한 주는 월요일부터</td></tr>
<tr><td><code>dm:2024</code>, <code>dm:2024-03</code>, <code>dm:2024-03-05</code>, <code>dm:&gt;2024-03-01</code>, <code>dm:&lt;=2024-03</code>, <code>dm:2023..2024-06</code></td><td>그 해 / 달 / 날, 이후, 까지, 범위 — 현지 시각</td></tr></table>
<p>조합 예: <code>예산 ext:xlsx dm:thisyear size:&gt;1mb -초안</code></p>
<h2 id="g-results">결과</h2>
<p>상태 표시줄의 개수: 모두 불러왔으면 숫자만, 더 불러올 수 있으면 숫자와 "+", 그 뒤에 선택한 개수가 나옵니다. 처음 300개를 불러오고 스크롤하면 더 불러옵니다. 일치하는 것이 없으면 바꿔 볼 점을 알려 줍니다.</p>
<h2 id="g-preview">미리 보기</h2>
<p>클릭하면 미리 보기 창이 열립니다. 그림은 그대로 보이고, PDF와 동영상은 데스크톱이 만들 수 있으면 썸네일이 나옵니다.</p>
<table><tr><th>종류</th><th>표시</th></tr><tr><td>텍스트 파일</td><td>앞부분, 검색어 강조</td></tr><tr><td>PDF</td><td>30 MB까지의 파일의 텍스트</td></tr>
<tr><td>Word, Excel, PowerPoint, 한글(hwpx)</td><td>300 MB까지의 파일의 텍스트</td></tr><tr><td>기타</td><td>없음</td></tr></table>
<p>Esc로 닫고, 다른 결과를 클릭하면 바뀝니다.</p>
<h2 id="g-copy">복사</h2>
<p>파일 하나는 메뉴에서, 선택한 파일(선택이 없으면 모든 결과)은 "⋯ → 복사"로 복사합니다. 폴더 또는 ZIP 하나, 그리고 구조(한 폴더에 모두 — 같은 이름은 _1, _2, 원래 폴더 구조, 파일 형식별)를 고릅니다. 복사 폴더나 압축 파일의 이름에는 검색어와 시각이 들어갑니다.</p>
<h2 id="g-fav">즐겨찾기</h2><p>메뉴에서 즐겨찾기에 추가하고, 위치 메뉴에서 보고 지웁니다.</p>
<h2 id="g-saved">저장한 검색</h2><p>저장한 검색은 검색어와 필터를 담습니다. 예: <code>견적서 ext:pdf dm:thisyear</code>. "⋯"나 Ctrl+D로 저장하고, 위치 메뉴에서 실행하거나 지웁니다.</p>
<h2 id="g-folders">폴더 관리</h2>
<p>위치 메뉴의 "폴더 추가"로 폴더를, "네트워크 폴더 연결"로 네트워크 폴더를 추가합니다. 로컬 드라이브는 하나씩 차례로 추가되고 이동식 드라이브는 추가되지 않습니다. Linux에서는 드라이브의 폴더를 차례로 읽어 색인하므로 큰 드라이브는 몇 분 걸립니다. 진행 상황은 상태 표시줄에 나옵니다. 목록은 저장되어 다음 시작 때 1–2초 안에 다시 불러옵니다. 개발 폴더(node_modules, .git…)와 점으로 시작하는 이름은 설정에서 포함하지 않으면 건너뜁니다.</p>
<p>폴더 메뉴(⋯ 또는 오른쪽 클릭)에는 다시 색인, 없는 파일 제거, 목록에서 제거가 있습니다. 폴더 앞 표시: ↻ 색인 중, ⚠ 미완료, 🌐 네트워크 공유. 네트워크 폴더에 마우스를 올리면 NAS 캐시 사용 여부가 보입니다. 전체 색인은 설정에서 초기화할 수 있습니다.</p>
<p>변경은 자동으로 반영됩니다: 로컬 폴더는 약 0.5초 안에, 네트워크 폴더는 약 5분 안에.</p>
<h2 id="g-keys">단축키</h2>
<table><tr><td>Ctrl+Shift+Space</td><td>어디서나 Sorvik 보이기/숨기기 (설정에서 변경)</td></tr><tr><td>Ctrl+K</td><td>검색창으로 이동</td></tr>
<tr><td>Tab</td><td>최근 검색으로 자동 완성</td></tr><tr><td>↑ / ↓</td><td>결과 이동</td></tr><tr><td>Enter</td><td>열기</td></tr>
<tr><td>Esc</td><td>검색 지우기 / 미리 보기·창 닫기</td></tr><tr><td>오른쪽 클릭</td><td>더 많은 작업</td></tr></table>
<p>검색창이 비어 있으면 색인된 모든 파일이 최신순으로 나옵니다. 자주 연 파일은 관련도순에서 위로 올라오고 "많이 연 순" 정렬로 볼 수 있으며, 횟수는 메뉴에서 지울 수 있습니다. 내보내기는 불러온 것뿐 아니라 일치하는 모든 결과를 CSV나 TXT로 씁니다. 열은 보이거나 숨길 수 있고, 상태 표시줄의 필터 칩으로 필터를 한 번에 뺍니다. 제외 설정, 트레이, 단축키, 로그인 시 시작은 설정에 있습니다.</p>
<h2 id="g-tips">검색 요령</h2>
<ul><li>짧은 단어가 더 많이 찾습니다: <code>예산</code>은 "예산안"도 찾습니다.</li><li>띄어 쓴 단어는 모두 있어야 합니다.</li><li>한 검색에 여러 언어를 섞어도 됩니다.</li>
<li>내용만 모드로 TXT, MD, CSV, DOCX, XLSX, PPTX, PDF, HWPX 안을 검색하세요.</li><li>ext:, dm:, size:로 좁히세요.</li>
<li>버전별로 묶으면 한 문서의 초안들이 함께 보입니다.</li><li>수정일순으로 정렬하면 최근 작업한 파일이 먼저 나옵니다.</li></ul>
<h2 id="g-faq">자주 묻는 질문</h2>
<dl><dt>파일이 두 번 나와요.</dt><dd>등록한 두 폴더에 모두 있거나 한 폴더가 다른 폴더 안에 있습니다.</dd>
<dt>발췌문이 없어요.</dt><dd>내용은 TXT, MD, CSV, DOCX, XLSX, PPTX, PDF, HWPX만 색인되고 나머지는 이름으로만 찾습니다.</dd>
<dt>새 파일이 아직 안 나와요.</dt><dd>로컬 폴더는 약 0.5초, 네트워크 폴더는 약 5분 안에 반영됩니다.</dd>
<dt>검색이 느려요.</dt><dd>이름만 모드를 쓰거나 위치를 좁히세요.</dd>
<dt>업데이트는 어떻게 하나요?</dt><dd>시작할 때 배너가 새 버전을 알립니다. 서명이 확인된 패키지만 설치됩니다.</dd>
<dt>컴퓨터끼리 동기화되나요?</dt><dd>아니요. 컴퓨터마다 자기 색인을 가집니다.</dd>
<dt>NAS 비밀번호가 바뀌었어요.</dt><dd>설정의 "네트워크 초기화" 후 다시 로그인하세요.</dd></dl>
<h2 id="g-trouble">문제 해결</h2>
<ul><li><b>결과가 없음</b>: 위치와 필터를 확인하고 상태 표시줄의 칩으로 지우세요.</li>
<li><b>NAS 폴더가 비어 있음</b>: 공유가 마운트되어 읽을 수 있는지 확인한 뒤 다시 색인하세요.</li>
<li><b>메모리 사용</b>: 큰 드라이브는 많은 이름을 메모리에 둡니다. 검색하지 않는 드라이브는 목록에서 빼세요.</li>
<li><b>폴더를 추가할 수 없음</b>: 폴더가 있고 내 계정으로 읽을 수 있어야 합니다.</li>
<li>문제 신고는 다운로드 페이지의 링크를 이용하세요.</li></ul>
<h2 id="g-line">한 줄 요약</h2>
<p>입력하면 이름과 내용을 검색합니다.<br>클릭하면 미리 보기, 더블클릭하면 열기.<br>문서 안을 검색하려면 폴더를 추가하세요.</p>
<p class="guide-version">Linux용 Sorvik 9.34 설명서.</p>`;
