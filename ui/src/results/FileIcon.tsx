// The icon box of a file or folder: the system icon once known, the emoji until then.

import { memo, useEffect, useState } from 'react';
import { emojiForExt, FOLDER_EMOJI } from './cells';
import { fetchFileIcon, resolvedIcon } from './fileIcons';
import { fileIconCommand } from '../search/searchCommands';

interface FileIconProps {
  ext: string;
  isDir: boolean;
  title?: string;
}

export const FileIcon = memo(function FileIcon({ ext, isDir, title }: FileIconProps) {
  const [url, setUrl] = useState<string | null>(() => resolvedIcon(ext, isDir));

  useEffect(() => {
    let live = true;
    setUrl(resolvedIcon(ext, isDir));
    fetchFileIcon(ext, isDir, fileIconCommand).then((answer) => {
      if (live) setUrl(answer);
    });
    return () => {
      live = false;
    };
  }, [ext, isDir]);

  return (
    <span className={`result-ext ext-${ext}`} title={title}>
      {url ? <img src={url} width={16} height={16} alt="" draggable={false} /> : isDir ? FOLDER_EMOJI : emojiForExt(ext)}
    </span>
  );
});
