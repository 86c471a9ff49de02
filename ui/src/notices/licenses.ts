// The licences of the libraries the page and the program are built with; loaded on demand. The
// page's own libraries are listed here; the program's come from the build, which lists exactly
// the libraries it links (native-licenses.js among the compiled-in assets).
const PAGE_LIBRARIES = `React, React DOM — MIT License, Copyright (c) Meta Platforms, Inc. and affiliates.
TanStack Virtual — MIT License, Copyright (c) 2021-present Tanner Linsley.
`;

const MIT_TEXT = `MIT License: Permission is hereby granted, free of charge, to any person obtaining a copy of this
software and associated documentation files (the "Software"), to deal in the Software without
restriction, including without limitation the rights to use, copy, modify, merge, publish,
distribute, sublicense, and/or sell copies of the Software, and to permit persons to whom the
Software is furnished to do so, subject to the following conditions: The above copyright notice
and this permission notice shall be included in all copies or substantial portions of the Software.
THE SOFTWARE IS PROVIDED "AS IS", WITHOUT WARRANTY OF ANY KIND.
`;

// Where the build's list is served, beside the page.
export const NATIVE_LICENSES_URL = 'native-licenses.js';

export function licenseText(native: string): string {
  return `Sorvik uses these open source libraries:\n\n${PAGE_LIBRARIES}${native}\n${MIT_TEXT}`;
}

export async function loadLicenses(): Promise<string> {
  const url = new URL(NATIVE_LICENSES_URL, document.baseURI).href;
  const module = (await import(/* @vite-ignore */ url)) as { default: string };
  return licenseText(module.default);
}
