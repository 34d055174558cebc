function yes = tarn_file_holds(file, text)
%TARN_FILE_HOLDS Whether the file's bytes hold TEXT: how the scripts tell
%   tarn's own binaries, which carry names and messages only they use.
yes = false;
id = fopen(file, 'r');
if id < 0
  return
end
bytes = fread(id, Inf, '*uint8')';
fclose(id);
yes = ~isempty(strfind(char(bytes), text));
end
