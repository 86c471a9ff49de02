// The licences of the libraries the page and the program are built with; loaded on demand.
export const LICENSES = `Sorvik uses these open source libraries:

React, React DOM — MIT License, Copyright (c) Meta Platforms, Inc. and affiliates.
TanStack Virtual — MIT License, Copyright (c) 2021-present Tanner Linsley.
SQLite — public domain.
nlohmann/json — MIT License, Copyright (c) 2013-2022 Niels Lohmann.
{fmt} — MIT License, Copyright (c) 2012 - present, Victor Zverovich.
cpp-httplib — MIT License, Copyright (c) 2017 yhirose.
ICU — Unicode License, Copyright (c) Unicode, Inc.
QPDF — Apache License 2.0.
libarchive — BSD 2-Clause License.
libsodium — ISC License, Copyright (c) 2013-2023 Frank Denis.
oneTBB — Apache License 2.0, Copyright (c) Intel Corporation.
zstd — BSD License, Copyright (c) Meta Platforms, Inc. and affiliates.
zlib — zlib License, Copyright (C) Jean-loup Gailly and Mark Adler.
libpng — PNG Reference Library License.
GTK, WebKitGTK, GLib, libsecret, libsmbclient, libcurl — LGPL / GPL / curl licenses as published by their projects.

MIT License: Permission is hereby granted, free of charge, to any person obtaining a copy of this
software and associated documentation files (the "Software"), to deal in the Software without
restriction, including without limitation the rights to use, copy, modify, merge, publish,
distribute, sublicense, and/or sell copies of the Software, and to permit persons to whom the
Software is furnished to do so, subject to the following conditions: The above copyright notice
and this permission notice shall be included in all copies or substantial portions of the Software.
THE SOFTWARE IS PROVIDED "AS IS", WITHOUT WARRANTY OF ANY KIND.
`;
