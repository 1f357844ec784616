import { ChevronRight, Search } from "lucide-preact";
import { searchGuides, type AppGuide } from "./catalogue";

export function MonogramTile({ guide, size }: { guide: AppGuide; size: number }) {
  return (
    <span class="ost-monogram" style={{ width: `${size}px`, height: `${size}px` }} aria-hidden="true">
      {guide.monogram}
    </span>
  );
}

export function AppPicker({
  search,
  viewed,
  onSearch,
  onChoose,
}: {
  search: string;
  viewed: ReadonlySet<string>;
  onSearch: (text: string) => void;
  onChoose: (id: string) => void;
}) {
  const guides = searchGuides(search);
  return (
    <div class="ost-picker">
      <label class="ost-picker-search">
        <Search size={14} aria-hidden="true" />
        <input
          type="search"
          placeholder="Search apps…"
          aria-label="Search app setup guides"
          value={search}
          onInput={(e) => onSearch((e.currentTarget as HTMLInputElement).value)}
        />
      </label>
      <div class="ost-picker-list">
        {guides.length === 0 ? (
          <p class="ost-picker-empty">No matching guide.</p>
        ) : (
          guides.map((g) => (
            <button key={g.id} type="button" class="ost-picker-row" onClick={() => onChoose(g.id)}>
              <MonogramTile guide={g} size={32} />
              <span class="ost-picker-name">{g.name}</span>
              {viewed.has(g.id) && <span class="ost-picker-viewed">Viewed</span>}
              <ChevronRight size={14} aria-hidden="true" />
            </button>
          ))
        )}
      </div>
      <button type="button" class="ost-picker-any" onClick={() => onChoose("generic")}>
        <span>Any app</span>
        <ChevronRight size={14} aria-hidden="true" />
      </button>
    </div>
  );
}
